#pragma once
// The records of a game profile, with no code: what a game's profile data is
// made of. Below the settings, so a game's data library (kit/settings/skelda)
// builds on them while the settings answer that data by default.

#include <cstdint>
#include <optional>
#include <span>

namespace corvane {
class Runtime;
class Elf32Image;
}  // namespace corvane

namespace halvard {

class HleRegistrar;

namespace gpu::interpolation {
struct CutThresholds;
}
namespace fonts {
struct GlyphCacheDescriptor;
}

using RegisterExtraHle = void (*)(HleRegistrar&);
using PatchLoadedImage = void (*)(corvane::Runtime&, const corvane::Elf32Image&);
using ViewAspectHook = void (*)(corvane::Runtime&, float aspect);
using AllowFastLoading = bool (*)();

// One executable edition other than the supported one.
struct ProfileVariant {
    const char* executable_sha256 = nullptr;  // 64 lower-case hex digits; none never matches
    const char* edition = nullptr;            // printed after "Edition:    "
    RegisterExtraHle register_extra_hle = nullptr;  // replaces the profile's while active
    PatchLoadedImage patch_loaded_image = nullptr;  // likewise
    std::span<const uint32_t> overlay_slots;        // empty: the profile's
    const char* corpus_name = nullptr;  // its corpus library's file name without the ending
};

// One save folder or content pack of the game.
struct SaveDataEntry {
    const char* folder;  // save-data game name + save name
    const char* label;
    bool holds_data;
    bool content_pack;
};

// A note for a known other release, shown instead of the general refusal.
struct OtherRelease {
    const char* disc_id;
    const char* note;
};

// A choice of input.trigger_profile after "standard".
struct TriggerProfile {
    const char* key;
    const char* description;
    uint32_t left_buttons;   // PSP button bits the left trigger presses
    uint32_t right_buttons;  // and the right one
};

// The game's own camera control; each entry may be none.
struct CameraHooks {
    void (*on_flip)(corvane::Runtime&) = nullptr;
    bool (*centre_right_stick)() = nullptr;
    bool (*normalise_right_stick)() = nullptr;
    bool (*right_stick_direction)(float& x, float& y) = nullptr;
    int (*push_right_stick)() = nullptr;  // -1 left, 0 none, 1 right
    float (*camera_speed)() = nullptr;
};

// One enhancement option of the game (the row form of the game layer's option table).
struct GameOption {
    const char* name;            // settings key game.<name>, variable <prefix>_<NAME>
    const char* label;           // menu label
    const char* const* choices;  // choice labels
    uint64_t choice_count;
    const char* description;
    uint32_t default_value;
    int32_t group = 0;  // the menu tab that shows it: 0 Video, 1 Audio, 2 Controls, 3 Network, 4 System
};

struct GameProfile {
    const char* app_name = nullptr;
    const char* title = nullptr;
    const char* env_key = nullptr;
    const char* data_organization = nullptr;
    const char* data_application = nullptr;
    const char* disc_id = nullptr;
    const char* disc_id_dashed = nullptr;
    const char* short_title = nullptr;
    const char* image_executable_path = nullptr;
    const char* param_sfo_path = nullptr;
    const char* edition_text = nullptr;
    std::span<const OtherRelease> other_releases;
    const char* executable_sha256 = nullptr;  // 64 lower-case hex digits, or none
    std::span<const ProfileVariant> variants;
    bool accept_unknown_executables = false;
    uint32_t load_base = 0;
    uint32_t ram_size = 0;
    const char* executable_guest_path = nullptr;
    std::span<const uint32_t> overlay_slots;
    const char* overlay_symbol_prefix = nullptr;
    const char* save_game_name = nullptr;
    std::span<const SaveDataEntry> save_data;
    const char* content_packs_label = nullptr;
    const char* name_label = nullptr;
    const char* default_name = nullptr;
    const char* adhoc_product_code = nullptr;
    std::span<const TriggerProfile> trigger_profiles;
    const char* trigger_note = nullptr;
    RegisterExtraHle register_extra_hle = nullptr;
    PatchLoadedImage patch_loaded_image = nullptr;
    const CameraHooks* camera_hooks = nullptr;
    ViewAspectHook view_aspect = nullptr;
    std::optional<uint32_t> default_internal_scale;
    const gpu::interpolation::CutThresholds* interpolation = nullptr;
    uint32_t vblanks_per_frame = 1;
    AllowFastLoading allow_fast_loading = nullptr;
    uint32_t system_language = 1;
    uint32_t confirm_button = 1;
    const fonts::GlyphCacheDescriptor* glyph_cache = nullptr;
    bool adhoc_multiplayer = false;
    bool own_right_stick_camera = false;
    std::span<const GameOption> game_options;
    const char* texture_detail_option = nullptr;
};

}  // namespace halvard
