#pragma once
// The game profile: everything about the one game that the kit needs to know,
// with the game's executable editions. The kit is written for any game; the
// program binds its game's profile at start-up (bind_game_profile), and a
// process that binds none gets this game's profile data (skelda/skelda_profile.h).

#include <filesystem>
#include <span>
#include <string_view>

#include "kit/settings/profile/game_profile_records.h"

namespace halvard {

// What the HLE installation needs of a game folder.
struct ProfilePaths {
    std::filesystem::path disc_image;    // empty when there is none
    std::filesystem::path memory_stick;  // the folder the guest sees as ms0:
};

// The one profile of the process. Built at the first call: the profile bound
// before then, or else this game's profile data (the documented default that
// kit tests and tools rely on).
const GameProfile& game();

// Makes `profile` the profile that game() answers; the program calls it once at
// start, before anything reads the profile. The record must outlive the process.
// Throws corvane::Error when game() has already answered.
void bind_game_profile(const GameProfile& profile);

// The first edition whose digest is set and equals `digest` exactly; null when none.
const ProfileVariant* find_variant(std::string_view digest);
// The profile's own digest or an edition's, compared exactly.
bool is_known_executable(std::string_view digest);
// The same two lookups over a given profile.
const ProfileVariant* find_variant(const GameProfile& profile, std::string_view digest);
bool is_known_executable(const GameProfile& profile, std::string_view digest);

// The edition in use, chosen once at start; null: the supported edition.
void set_active_variant(const ProfileVariant* variant);
const ProfileVariant* active_variant();
RegisterExtraHle active_register_extra_hle();
PatchLoadedImage active_patch_loaded_image();
std::span<const uint32_t> active_overlay_slots();

// The trigger profile of input.trigger_profile: 0, or an index past the
// profile's rows, is "standard" (L and R); n is the profile's n-th row.
const TriggerProfile& trigger_profile(uint32_t index);

}  // namespace halvard
