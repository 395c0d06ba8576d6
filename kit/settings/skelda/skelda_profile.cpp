/*
 * Builds the one record that describes a PSP game to the rest of the program. The constant tables
 * at the top hold the save folders and the player's options, and make_profile puts them in a
 * GameProfile together with the names, ids, paths and memory layout. skelda_profile runs that
 * builder on its first call and hands out the same object from then on. Several strings here must
 * agree with each other across the tables and the record, and the compiler checks none of those
 * matches.
 */
#include "kit/settings/skelda/skelda_profile.h"

namespace halvard {
namespace {

// The SHA-256 of the supported executable is the one the linked corpus names
// as its source; until the corpus is linked it is unknown, and every
// executable runs under the interpreter.
constexpr const char* executable_sha256 = "";

// Each id is the disc id ZKXQ40271 followed by a suffix: P0000 to P0004 for the profiles, D and a
// word for the packs. The profile labels count from one, so P0000 is "Profile 1". The two flags
// are opposite in every row: the first is set for the profiles, the second for the packs.
constexpr SaveDataEntry save_data[] = {
    {"ZKXQ40271P0000", "Profile 1", true, false},
    {"ZKXQ40271P0001", "Profile 2", true, false},
    {"ZKXQ40271P0002", "Profile 3", true, false},
    {"ZKXQ40271P0003", "Profile 4", true, false},
    {"ZKXQ40271P0004", "Profile 5", true, false},
    {"ZKXQ40271DAZURE", "Azure Skies glider pack", false, true},
    {"ZKXQ40271DEMBER", "Ember Ridge course pack", false, true},
    {"ZKXQ40271DGALE", "Gale Runner glider pack", false, true},
    {"ZKXQ40271DFROST", "Frost Reach course pack", false, true},
    {"ZKXQ40271DTHORN", "Thornwing glider pack", false, true},
    {"ZKXQ40271DDUSK", "Duskfall course pack", false, true},
    {"ZKXQ40271DTIDE", "Tidebreak glider pack", false, true},
    {"ZKXQ40271DSTONE", "Stonegate course pack", false, true},
    {"ZKXQ40271DBLOOM", "Bloomfield livery pack", false, true},
    {"ZKXQ40271DSPARK", "Spark Trail livery pack", false, true},
    {"ZKXQ40271DVEIL", "Veil Canyon course pack", false, true},
    {"ZKXQ40271DCROWN", "Crown Cup challenge pack", false, true},
};

// The enhancement options; the game layer applies the first two and the last, the renderers the other two.
constexpr const char* sixty_fps_choices[] = {"Original", "60 fps"};
// Like the array above, this one and the next three put "Original" at position 0, so the PSP's own
// behaviour has the same position in every option.
constexpr const char* flash_choices[] = {"Original", "Smooth"};
constexpr const char* sprite_choices[] = {"Original", "Upscaled"};
constexpr const char* detail_choices[] = {"Original", "Enhanced"};
constexpr const char* rate_choices[] = {"Original", "Display"};

// The 2 after each choices array is its number of strings, so a choice added to an array needs
// that number changed too. The help texts name other rows by their labels ("the 30 fps modes
// row"), so a renamed label must also be changed in the texts that mention it.
constexpr GameOption game_options[] = {
    {"sixty_fps", "30 fps modes", sixty_fps_choices, 2,
     "Time Trial, Free Play and Zone run at 30 fps on the PSP. 60 fps runs them at the display's rate, as Single "
     "Race and Tournament already do. The game's speed is the same either way (it measures time).",
     1},
    {"smooth_flashes", "Flashes", flash_choices, 2,
     "The PSP halves the frame rate while a full-screen flash plays: the race-start fade, a weapon going off near "
     "you, your ship put back on the track. Smooth keeps the race's frame rate through them. The game's speed is the "
     "same either way (it measures time). Time Trial, Free Play and Zone run at 30 fps unless the 30 fps modes row "
     "says 60 fps.",
     1},
    {"sprite_upscale", "Text and sprites", sprite_choices, 2,
     "The menus' text and art and the race HUD are small bitmaps on the PSP. Upscaled redraws them four times finer "
     "with smooth edges, which reads soft beside the sharp 3D picture. Metal only: the Vulkan renderer draws the "
     "originals, or the same upscaled art from the texture pack tools/sprite_pack.sh builds (the Texture pack row).",
     0},
    {"texture_detail", "Texture detail", detail_choices, 2,
     "The PSP picks each texture's level of detail for its own 480x272 pixels, so above 1x the track ahead and "
     "angled walls stay as soft as on the PSP. Enhanced picks the level for the pixels drawn and samples angled "
     "surfaces anisotropically. Shows above 1x. Both renderers.",
     1},
    {"display_rate", "Display rate", rate_choices, 2,
     "The game draws a frame every one or two refreshes of the PSP's 60 Hz display. Display runs that refresh at "
     "your display's rate in a race when it is above 60 Hz: on a 120 Hz display Single Race and Tournament draw 120 "
     "frames a second, and Time Trial, Free Play and Zone 120 with the 30 fps modes row at 60 fps or 60 at "
     "Original, a fraction under the display's rate so the sound stays continuous. The menus keep the PSP's pace. "
     "The race's speed is the same either way (it measures time).",
     1},
};

GameProfile make_profile() {
    GameProfile p;
    p.app_name = "SkeldaNative";
    p.title = "Glidewake Skelda Native";
    p.env_key = "SKELDA";
    // user_data_directory passes this and the next value to SDL_GetPrefPath. Changing either moves
    // the default data folder, and an existing settings.ini would no longer be found.
    p.data_organization = "skelda-port";
    p.data_application = "SkeldaNative";
    p.disc_id = "ZKXQ40271";
    // The same id with a hyphen after its four letters. The plain form is repeated in
    // save_game_name, adhoc_product_code and the start of every save_data id, so all of them
    // change together.
    p.disc_id_dashed = "ZKXQ-40271";
    p.short_title = "Glidewake Skelda";
    p.image_executable_path = "PSP_GAME/SYSDIR/BOOT.BIN";
    p.param_sfo_path = "PSP_GAME/PARAM.SFO";
    p.edition_text = "the US Evergreen release (v2.00)";
    p.executable_sha256 = executable_sha256;
    p.accept_unknown_executables = true;
    p.load_base = 0x08804000;
    // 0x02000000 bytes are 32 MiB. PSP main memory starts at 0x08000000, so the range ends at
    // 0x0A000000 and the load base lies 0x804000 bytes into it.
    p.ram_size = 0x02000000;
    // This differs from image_executable_path in more than the disc0:/ prefix: that one names
    // BOOT.BIN, this one EBOOT.BIN. Neither can be derived from the other.
    p.executable_guest_path = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";
    p.save_game_name = "ZKXQ40271";
    p.save_data = save_data;
    p.content_packs_label = "Download packs";
    p.name_label = "Pilot name";
    p.default_name = "Pilot";
    p.adhoc_product_code = "ZKXQ40271";
    p.default_internal_scale = 0;
    p.vblanks_per_frame = 1;
    p.system_language = 1;
    p.confirm_button = 1;
    p.adhoc_multiplayer = false;
    p.own_right_stick_camera = false;
    p.game_options = game_options;
    // Must equal the key of a row in game_options, here the fourth.
    p.texture_detail_option = "texture_detail";
    return p;
}

}  // namespace

// The local static is built on the first call, which C++ makes thread-safe, so code that runs
// during static initialisation can call this too. The reference stays valid until static objects
// are destroyed at exit.
const GameProfile& skelda_profile() {
    static const GameProfile profile = make_profile();
    return profile;
}

}  // namespace halvard
