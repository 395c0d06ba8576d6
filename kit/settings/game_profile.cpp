/*
 * Holds the process's game profile and its active edition, and answers lookups from both. The
 * first game() call settles the profile, so a bind has to come before it. The active edition stays
 * changeable: the active_ getters read it on each call and fall back to game() for whatever it
 * leaves unset. Digest lookups only search; they do not select an edition.
 */
#include "kit/settings/game_profile.h"

#include <atomic>

#include "kit/settings/skelda/skelda_profile.h"
#include "runtime/error.h"

namespace halvard {
namespace {

std::atomic<const GameProfile*> bound_profile{nullptr};
std::atomic<bool> profile_answered{false};
std::atomic<const ProfileVariant*> active_edition{nullptr};

bool digest_set(const char* digest) {
    // Keeps a null pointer out of the string comparison, and an empty digest from matching an
    // empty entry.
    return digest != nullptr && digest[0] != '\0';
}

const TriggerProfile standard_trigger_profile = {"standard", "L and R", 0x100, 0x200};

}  // namespace

const GameProfile& game() {
    // The static's initializer runs once, so later calls return the same record without looking at
    // bound_profile again.
    static const GameProfile& profile = [&]() -> const GameProfile& {
        profile_answered.store(true);
        const GameProfile* chosen = bound_profile.load();
        return chosen ? *chosen : skelda_profile();
    }();
    return profile;
}

void bind_game_profile(const GameProfile& profile) {
    if (profile_answered.load()) {
        throw corvane::Error("The game profile cannot be bound after it has been read.");
    }
    bound_profile.store(&profile);
}

const ProfileVariant* find_variant(const GameProfile& profile, std::string_view digest) {
    for (const auto& variant : profile.variants) {
        if (digest_set(variant.executable_sha256) && digest == variant.executable_sha256) {
            return &variant;
        }
    }
    return nullptr;
}

bool is_known_executable(const GameProfile& profile, std::string_view digest) {
    if (digest_set(profile.executable_sha256) && digest == profile.executable_sha256) return true;
    // The profile's own digest has no variant to return, so a null from find_variant alone does
    // not mean unknown.
    return find_variant(profile, digest) != nullptr;
}

const ProfileVariant* find_variant(std::string_view digest) {
    return find_variant(game(), digest);
}

bool is_known_executable(std::string_view digest) {
    return is_known_executable(game(), digest);
}

void set_active_variant(const ProfileVariant* variant) {
    active_edition.store(variant);
}

const ProfileVariant* active_variant() {
    return active_edition.load();
}

RegisterExtraHle active_register_extra_hle() {
    const ProfileVariant* variant = active_variant();
    if (variant && variant->register_extra_hle) return variant->register_extra_hle;
    return game().register_extra_hle;
}

PatchLoadedImage active_patch_loaded_image() {
    const ProfileVariant* variant = active_variant();
    if (variant && variant->patch_loaded_image) return variant->patch_loaded_image;
    return game().patch_loaded_image;
}

std::span<const uint32_t> active_overlay_slots() {
    const ProfileVariant* variant = active_variant();
    // An empty span means "not replaced", so an edition cannot ask for no slots when the profile
    // has some.
    if (variant && !variant->overlay_slots.empty()) return variant->overlay_slots;
    return game().overlay_slots;
}

const TriggerProfile& trigger_profile(uint32_t index) {
    const auto& rows = game().trigger_profiles;
    // With two rows, 1 and 2 give rows[0] and rows[1], while 0 and 3 give the standard; testing 0
    // first keeps index - 1 from wrapping.
    if (index == 0 || index > rows.size()) return standard_trigger_profile;
    return rows[index - 1];
}

}  // namespace halvard
