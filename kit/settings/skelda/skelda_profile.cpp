#include "kit/settings/skelda/skelda_profile.h"

namespace halvard {
namespace {

// The SHA-256 of the supported executable is the one the linked corpus names
// as its source; until the corpus is linked it is unknown, and every
// executable runs under the interpreter.
constexpr const char* executable_sha256 = "";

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

constexpr const char* off_on[] = {"Off", "On"};
constexpr const char* rate_choices[] = {"Game's own", "Display rate"};

constexpr GameOption game_options[] = {
    {"sixty_fps", "Sixty frames a second", off_on, 2,
     "Runs the game's updates at sixty frames a second instead of thirty.", 1},
    {"smooth_flashes", "Smooth flashes", off_on, 2,
     "Fades full-screen flashes instead of blinking them.", 1},
    {"sprite_upscale", "Sprite upscale", off_on, 2,
     "Draws the game's sprites at the internal resolution.", 0},
    {"texture_detail", "Texture detail", off_on, 2,
     "Sharpens the game's low-resolution textures.", 1},
    {"display_rate", "Display rate", rate_choices, 2,
     "Paces the game to the display's refresh rate.", 1},
};

GameProfile make_profile() {
    GameProfile p;
    p.app_name = "SkeldaNative";
    p.title = "Glidewake Skelda Native";
    p.env_key = "SKELDA";
    p.data_organization = "skelda-port";
    p.data_application = "SkeldaNative";
    p.disc_id = "ZKXQ40271";
    p.disc_id_dashed = "ZKXQ-40271";
    p.short_title = "Glidewake Skelda";
    p.image_executable_path = "PSP_GAME/SYSDIR/BOOT.BIN";
    p.param_sfo_path = "PSP_GAME/PARAM.SFO";
    p.edition_text = "the US Evergreen release (v2.00)";
    p.executable_sha256 = executable_sha256;
    p.accept_unknown_executables = true;
    p.load_base = 0x08804000;
    p.ram_size = 0x02000000;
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
    p.texture_detail_option = "texture_detail";
    return p;
}

}  // namespace

const GameProfile& skelda_profile() {
    static const GameProfile profile = make_profile();
    return profile;
}

}  // namespace halvard
