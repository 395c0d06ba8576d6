/*
 * Pins down the built-in game profile and the lookups made on it: executable digests, editions and
 * trigger layouts. The profile is shared by the whole process and settled by its first read, so
 * the digest test builds a local profile for its cases instead of binding one.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/settings/game_profile.h"
#include "runtime/error.h"

namespace {

using halvard::GameProfile;
using halvard::ProfileVariant;

TEST(GameProfile, ThisGamesProfileIsTheDefault) {
    const GameProfile& p = halvard::game();
    EXPECT_STREQ(p.app_name, "SkeldaNative");
    EXPECT_STREQ(p.env_key, "SKELDA");
    EXPECT_STREQ(p.disc_id, "ZKXQ40271");
    EXPECT_STREQ(p.data_organization, "skelda-port");
    EXPECT_STREQ(p.data_application, "SkeldaNative");
    EXPECT_EQ(p.load_base, 0x08804000u);
    EXPECT_EQ(p.ram_size, 0x02000000u);
    EXPECT_STREQ(p.executable_guest_path, "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    // Set but zero, which is not the same as having no default; the check for a value comes first
    // because the next line dereferences it.
    ASSERT_TRUE(p.default_internal_scale.has_value());
    EXPECT_EQ(*p.default_internal_scale, 0u);
    EXPECT_TRUE(p.variants.empty());
    EXPECT_FALSE(p.adhoc_multiplayer);

    const char* names[] = {"sixty_fps", "smooth_flashes", "sprite_upscale", "texture_detail", "display_rate"};
    const uint32_t defaults[] = {1, 1, 0, 1, 1};
    ASSERT_EQ(p.game_options.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(p.game_options[i].name, names[i]);
        EXPECT_EQ(p.game_options[i].choice_count, 2u);
        EXPECT_EQ(p.game_options[i].default_value, defaults[i]);
    }

    ASSERT_EQ(p.save_data.size(), 17u);
    // The first five folders are numbered in order, ZKXQ40271P0000 to ZKXQ40271P0004, and hold
    // data.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::string(p.save_data[i].folder), "ZKXQ40271P000" + std::to_string(i));
        EXPECT_TRUE(p.save_data[i].holds_data);
        EXPECT_FALSE(p.save_data[i].content_pack);
    }
    for (std::size_t i = 5; i < 17; ++i) {
        std::string folder = p.save_data[i].folder;
        EXPECT_EQ(folder.rfind("ZKXQ40271D", 0), 0u) << folder;
        // The prefix with its D is ten characters long, so substr(10) starts at the part that
        // tells the packs apart.
        for (char c : folder.substr(10)) EXPECT_TRUE(c >= 'A' && c <= 'Z') << folder;
        EXPECT_FALSE(p.save_data[i].holds_data);
        EXPECT_TRUE(p.save_data[i].content_pack);
    }
}

TEST(GameProfile, DigestsMatchExactly) {
    const std::string own(64, 'a');
    const std::string edition(64, 'c');
    // The entry without a digest stands first, so a search has to step over the null pointer to
    // reach the edition after it.
    const ProfileVariant variants[] = {
        {nullptr, "no digest", nullptr, nullptr, {}},
        {edition.c_str(), "Other", nullptr, nullptr, {}},
    };
    GameProfile profile;
    profile.executable_sha256 = own.c_str();
    profile.variants = variants;

    // The profile's own digest is known yet belongs to no variant, so known and variant are
    // checked apart. Upper case, a trailing newline and 63 of the 64 characters each miss.
    struct Case {
        std::string digest;
        bool known;
        const ProfileVariant* variant;
    } cases[] = {
        {own, true, nullptr},
        {edition, true, &variants[1]},
        {std::string(64, 'A'), false, nullptr},
        {std::string(64, 'C'), false, nullptr},
        {own + "\n", false, nullptr},
        {edition + "\n", false, nullptr},
        {own.substr(0, 63), false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halvard::is_known_executable(profile, c.digest), c.known) << c.digest;
        EXPECT_EQ(halvard::find_variant(profile, c.digest), c.variant) << c.digest;
    }

    // This game's own digest is not known yet and it lists no editions.
    EXPECT_FALSE(halvard::is_known_executable(""));
    // The same digest was known above through the local profile; the forms without a profile
    // argument look in the game's own.
    EXPECT_FALSE(halvard::is_known_executable(own));
    EXPECT_EQ(halvard::find_variant(edition), nullptr);
}

TEST(GameProfile, TriggerProfileZeroOrPastTheListIsStandard) {
    for (uint32_t index : {0u, 1u, 7u}) {
        const halvard::TriggerProfile& t = halvard::trigger_profile(index);
        EXPECT_STREQ(t.key, "standard");
        EXPECT_EQ(t.left_buttons, 0x100u);
        EXPECT_EQ(t.right_buttons, 0x200u);
    }
}

TEST(GameProfile, CannotBeBoundOnceRead) {
    halvard::game();
    // Static, so the object would outlive the test if a reference to it were kept.
    static const GameProfile other;
    EXPECT_THROW(halvard::bind_game_profile(other), corvane::Error);
    // The refused binding leaves the profile in use as it was.
    EXPECT_STREQ(halvard::game().env_key, "SKELDA");
}

}  // namespace
