/*
 * Checks the table that ties each settings key to its member, row by row and without a settings
 * file. A row turns file text into a member, a member back into text, and for some keys applies an
 * environment variable. The tests start from a copy of the defaults, run one of these steps and
 * read the result through the row's own formatting, so one expected text covers both the stored
 * value and its written form. Two long case tables hold the inputs, and the tests that walk them
 * also fail when a fixed row that needs a case has none.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kit/settings/settings.h"
#include "kit/settings/settings_keys.h"

namespace {

using halvard::settings::Field;
using halvard::settings::Settings;

// Throws on an unknown key, so a misspelled case fails its test with the name in the message.
const Field& row(const std::string& key) {
    for (const Field& field : halvard::settings::all_fields()) {
        if (key == field.key) return field;
    }
    throw std::runtime_error("no row " + key);
}

// The order of the rows matters, not just their presence. Indexes 0 to 51 are the fixed keys, 52
// to 71 the bindings and 72 to 76 the game options; a new key shifts the numbers behind it, and
// they have to be adjusted here.
TEST(SettingsKeys, TableHoldsFixedThenBindingThenGameOptionRows) {
    const auto& all = halvard::settings::all_fields();
    const auto& fixed = halvard::settings::fields();
    // The sizes are asserted, not just expected, because the fixed indexes below would read past
    // the end of a shorter table.
    ASSERT_EQ(fixed.size(), 52u);
    ASSERT_EQ(all.size(), 52u + 20u + 5u);
    EXPECT_STREQ(all[0].key, "video.internal_scale");
    EXPECT_STREQ(all[51].key, "ui.last_folder");
    EXPECT_STREQ(all[52].key, "input.bind.stick_up");
    EXPECT_STREQ(all[71].key, "input.bind.camera_right");
    EXPECT_STREQ(all[72].key, "game.sixty_fps");
    EXPECT_STREQ(all[76].key, "game.display_rate");
    EXPECT_STREQ(all[76].env, "DISPLAY_RATE");
    // The older aspect key comes first so that video.aspect decides at a load.
    EXPECT_STREQ(all[4].key, "video.keep_aspect");
    EXPECT_STREQ(all[5].key, "video.aspect");

    std::set<std::string> keys;
    int with_env = 0;
    // insert() reports false for a key already in the set, which is how a duplicate row shows up.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(keys.insert(all[i].key).second) << all[i].key;
        // A row has a variable name and a function to apply it, or neither. One without the other
        // would be a variable that does nothing or a function that is never reached by name.
        EXPECT_EQ(all[i].env != nullptr, static_cast<bool>(all[i].apply_env)) << all[i].key;
        // Counts the fixed rows only; game option rows have variables too, as DISPLAY_RATE above
        // shows.
        if (i < 52 && all[i].env) ++with_env;
    }
    EXPECT_EQ(with_env, 28);
}

// File text -> accepted or rejected -> the text a save writes. A rejected
// text leaves the member at its default, so the default's text is written.
struct FileCase {
    const char* key;
    const char* text;
    // Needed beside the written text, because the two outcomes can look the same: audio.volume=150
    // is accepted and capped at 100, 80% is rejected and leaves the default, which is also 100.
    bool accepted;
    const char* written;
};

// A number outside its range is accepted and moved to the nearest limit (host_port 80 becomes
// 1024, 70000 becomes 65534), but trailing characters, nan, infinities and overflow such as 1e999
// are rejected. Words are matched in exact case, so "Mailbox" fails. Key names in a binding are
// the exception: "  mouse right  " is trimmed and written as "Mouse Right". A binding takes two
// keys at most, with blanks around the slash. The recent list loses its blanks and empty entries:
// " a , b" becomes "a,b".
const FileCase file_cases[] = {
    {"video.internal_scale", "auto", true, "auto"},
    {"video.internal_scale", "0", true, "auto"},
    {"video.internal_scale", "3", true, "3"},
    {"video.internal_scale", "12", true, "8"},
    {"video.internal_scale", "2x", false, "auto"},
    {"video.internal_scale", "AUTO", false, "auto"},
    {"video.internal_scale", "", false, "auto"},
    {"video.window_scale", "0", true, "1"},
    {"video.window_scale", "9", true, "4"},
    {"video.window_scale", "3", true, "3"},
    {"video.window_scale", "three", false, "2"},
    {"video.fullscreen", "yes", true, "1"},
    {"video.fullscreen", "off", true, "0"},
    {"video.fullscreen", "True", false, "0"},
    {"video.fullscreen", "2", false, "0"},
    {"video.fullscreen", "", false, "0"},
    {"video.present_mode", "mailbox", true, "mailbox"},
    {"video.present_mode", "immediate", true, "immediate"},
    {"video.present_mode", "Mailbox", false, "vsync"},
    {"video.keep_aspect", "0", true, "0"},
    {"video.keep_aspect", "true", true, "1"},
    {"video.keep_aspect", "maybe", false, "1"},
    {"video.aspect", "fill", true, "fill"},
    {"video.aspect", "stretch", true, "stretch"},
    {"video.aspect", "wide", false, "original"},
    {"video.sharp_screen", "1", true, "1"},
    {"video.sharp_textures", "on", true, "1"},
    {"video.texture_pack", "no", true, "0"},
    {"video.texture_pack", "nope", false, "1"},
    {"video.texture_pack_folder", "/packs/my pack=1 #2", true, "/packs/my pack=1 #2"},
    {"video.texture_pack_folder", "", true, ""},
    {"video.unthrottled", "true", true, "1"},
    {"video.fast_loading", "false", true, "0"},
    {"video.frame_rate", "60", true, "60"},
    {"video.frame_rate", "display", true, "display"},
    {"video.frame_rate", "61", false, "30"},
    {"video.frame_rate_auto", "0", true, "0"},
    {"video.performance", "overlay+log", true, "overlay+log"},
    {"video.performance", "log", true, "log"},
    {"video.performance", "Overlay", false, "off"},
    {"text.font", "Serif Bold.ttf", true, "Serif Bold.ttf"},
    {"text.weight", "5", true, "2"},
    {"text.weight", "0", true, "0"},
    {"text.weight", "1.5", false, "1"},
    {"audio.volume", "150", true, "100"},
    {"audio.volume", "80", true, "80"},
    {"audio.volume", "80%", false, "100"},
    {"audio.mute", "yes", true, "1"},
    {"input.confirm", "south", true, "south"},
    {"input.confirm", "east", true, "east"},
    {"input.confirm", "South", false, "east"},
    {"input.dead_zone", "1.5", true, "0.90"},
    {"input.dead_zone", "-1", true, "0.00"},
    {"input.dead_zone", "0.33", true, "0.33"},
    {"input.dead_zone", "0.2x", false, "0.15"},
    {"input.dead_zone", "nan", false, "0.15"},
    {"input.dead_zone", "inf", false, "0.15"},
    {"input.dead_zone", "-infinity", false, "0.15"},
    {"input.dead_zone", "1e999", false, "0.15"},
    {"input.trigger", "0", true, "0.05"},
    {"input.trigger", "2", true, "1.00"},
    {"input.trigger_profile", "standard", true, "standard"},
    {"input.trigger_profile", "pro", false, "standard"},
    {"input.trigger_profile", "1", false, "standard"},
    {"input.right_stick", "dpad", true, "dpad"},
    {"input.right_stick", "off", true, "off"},
    {"input.right_stick", "DPAD", false, "camera"},
    {"input.right_stick_zone", "0.05", true, "0.10"},
    {"input.analog_camera", "0", true, "0"},
    {"input.camera_speed", "1000", true, "720.00"},
    {"input.camera_speed", "10", true, "20.00"},
    {"input.aim_speed", "5", true, "10.00"},
    {"input.aim_speed", "400", true, "360.00"},
    {"input.invert_camera_x", "1", true, "1"},
    {"input.invert_camera_y", "yes", true, "1"},
    {"input.mouse", "off", true, "0"},
    {"input.mouse_sensitivity", "0.001", true, "0.01"},
    {"input.mouse_sensitivity", "1", true, "0.99"},
    {"input.touch_controls", "0", true, "0"},
    {"input.touch_dpad", "0", true, "0"},
    {"input.touch_opacity", "0", true, "0.10"},
    {"input.touch_size", "2", true, "1.60"},
    {"input.touch_size", "0.1", true, "0.60"},
    {"input.touch_camera_speed", "10", true, "30.00"},
    {"input.invert_mouse_x", "1", true, "1"},
    {"input.invert_mouse_y", "1", true, "1"},
    {"input.name_entry", "fixed", true, "fixed"},
    {"input.name_entry", "Fixed", false, "keyboard"},
    {"input.name", "Ace", true, "Ace"},
    {"input.name", "", false, "Pilot"},
    {"network.adhoc", "1", true, "1"},
    {"network.server", "relay.example:27312", true, "relay.example:27312"},
    {"network.nickname", "Kid", true, "Kid"},
    {"network.mac", "02:00:00:00:00:01", true, "02:00:00:00:00:01"},
    {"ui.menu_pause", "0", true, "0"},
    {"ui.menu_pause_multiplayer", "1", true, "1"},
    {"network.recent", ",a,,b,", true, "a,b"},
    {"network.recent", " a , b", true, "a,b"},
    {"network.recent", ", a,b", true, "a,b"},
    {"network.recent", "a\t, ,b c ", true, "a,b c"},
    {"network.recent", "", true, ""},
    {"network.host_port", "80", true, "1024"},
    {"network.host_port", "70000", true, "65534"},
    {"network.host_port", "27400", true, "27400"},
    {"network.host_port", "2740x", false, "27312"},
    {"ui.menu_hint_seen", "1", true, "1"},
    {"saves.backup_timestamp", "0", true, "0"},
    {"ui.last_folder", "/home/u/isos", true, "/home/u/isos"},
    {"input.bind.cross", "", true, ""},
    {"input.bind.stick_up", "W / Up", true, "W / Up"},
    {"input.bind.circle", "  mouse right  ", true, "Mouse Right"},
    {"input.bind.circle", "W/Up", false, "Mouse Right / F"},
    {"input.bind.start", "Space / W / Up", false, "Enter / Tab"},
    {"input.bind.select", "Hyper", false, "Backspace"},
    {"game.sixty_fps", "0", true, "0"},
    {"game.sixty_fps", "2", false, "1"},
    {"game.sixty_fps", "x", false, "1"},
    {"game.sprite_upscale", "1", true, "1"},
    {"game.display_rate", "0", true, "0"},
};

TEST(SettingsKeys, FileTextToValueOrRejectionToWrittenText) {
    std::set<std::string> covered;
    for (const auto& c : file_cases) {
        // A fresh copy for each case, so a rejected text is seen to leave the default and not the
        // value of the case before.
        Settings s = halvard::settings::defaults();
        const Field& field = row(c.key);
        EXPECT_EQ(field.parse(s, c.text), c.accepted) << c.key << "=" << c.text;
        EXPECT_EQ(field.format(s), c.written) << c.key << "=" << c.text;
        covered.insert(c.key);
    }
    // Every fixed key and every game option has a case.
    for (const Field& field : halvard::settings::all_fields()) {
        std::string key = field.key;
        // The bindings are exempt from the coverage check, as are the two game options on the next
        // line; the test of missing options below uses those two.
        if (key.rfind("input.bind.", 0) == 0) continue;
        if (key == "game.smooth_flashes" || key == "game.texture_detail") continue;
        EXPECT_TRUE(covered.count(key)) << "no case for " << key;
    }
}

// The older key knows only two states, so "fill" is written there as 1, the same as the original
// aspect. Nothing is lost at the next load, because the row of video.aspect comes later and sets
// "fill" again.
TEST(SettingsKeys, KeepAspectIsWrittenFromTheAspectAlone) {
    Settings s = halvard::settings::defaults();
    s.aspect = halvard::settings::Aspect::fill;
    EXPECT_EQ(row("video.keep_aspect").format(s), "1");
    EXPECT_EQ(row("video.aspect").format(s), "fill");
}

// The member may hold fewer options than the profile has, here none. Formatting then answers with
// the default, while parsing first fills the list to all five entries and only then looks at the
// value.
TEST(SettingsKeys, GameOptionRowsFillMissingOptionsWithDefaults) {
    Settings s = halvard::settings::defaults();
    s.game_options.clear();
    EXPECT_EQ(row("game.texture_detail").format(s), "1");  // a missing entry is the default
    EXPECT_FALSE(row("game.smooth_flashes").parse(s, "7"));
    // Filled even when the value was rejected.
    EXPECT_EQ(s.game_options, (std::vector<uint32_t>{1, 1, 0, 1, 1}));
    // sprite_upscale is the third option, so just the third entry goes from 0 to 1.
    EXPECT_TRUE(row("game.sprite_upscale").parse(s, "1"));
    EXPECT_EQ(s.game_options, (std::vector<uint32_t>{1, 1, 1, 1, 1}));
}

// Environment value -> the member, shown as the text a save would write.
struct EnvCase {
    const char* key;
    const char* value;
    // The only evidence of the outcome: applying a variable gives no accepted flag back, so a
    // value without effect shows as the default's text.
    const char* written;
};

// Variables follow looser rules than the file. "0.2abc" gives a dead zone of 0.20, where the file
// rejects "0.2x"; an empty input.name is taken, where the file refuses it. Some switches look only
// at whether they are set: video.unthrottled is on even for "0". For input.right_stick an empty
// value means "dpad" and "0" means "camera". "overlay" for video.performance turns on the log as
// well. Ranges still hold, so a dead zone of 5 becomes 0.90.
const EnvCase env_cases[] = {
    {"video.internal_scale", "4", "4"},
    {"video.internal_scale", "12", "8"},
    {"video.internal_scale", "x", "auto"},
    {"video.texture_pack", "0", "0"},
    {"video.texture_pack", "", "1"},
    {"video.unthrottled", "0", "1"},
    {"video.fast_loading", "off", "0"},
    {"video.frame_rate", "60", "60"},
    {"video.frame_rate", "61", "30"},
    {"video.frame_rate_auto", "no", "0"},
    {"video.performance", "overlay", "overlay+log"},
    {"video.performance", "", "off"},
    {"video.performance", "false", "off"},
    {"video.performance", "log", "log"},
    {"text.font", "", ""},
    {"text.font", "Mono", "Mono"},
    {"input.confirm", "xbox", "south"},
    {"input.confirm", "south", "south"},
    {"input.confirm", "SOUTH", "east"},
    {"input.dead_zone", "abc", "0.15"},
    {"input.dead_zone", "0.2abc", "0.20"},
    {"input.dead_zone", "5", "0.90"},
    {"input.dead_zone", "nan", "0.15"},
    {"input.trigger", "x", "0.25"},
    {"input.trigger", "0.5", "0.50"},
    {"input.trigger_profile", "standard", "standard"},
    {"input.trigger_profile", "zzz", "standard"},
    {"input.right_stick", "1", "dpad"},
    {"input.right_stick", "", "dpad"},
    {"input.right_stick", "0", "camera"},
    {"input.right_stick_zone", "x", "0.50"},
    {"input.analog_camera", "0", "0"},
    {"input.camera_speed", "x", "190.00"},
    {"input.camera_speed", "1000", "720.00"},
    {"input.aim_speed", "x", "90.00"},
    {"input.aim_speed", "inf", "90.00"},
    {"input.mouse", "no", "0"},
    {"input.mouse_sensitivity", "x", "0.10"},
    {"input.name_entry", "fixed", "fixed"},
    {"input.name", "", ""},
    {"input.name", "Ace", "Ace"},
    {"network.adhoc", "1", "1"},
    {"network.server", "relay.example", "relay.example"},
    {"network.nickname", "Kid", "Kid"},
    {"network.mac", "02:00:00:00:00:01", "02:00:00:00:00:01"},
    {"ui.menu_pause", "0", "0"},
    {"ui.menu_pause_multiplayer", "yes", "1"},
    {"network.host_port", "80", "1024"},
    {"network.host_port", "x", "27312"},
    {"game.sixty_fps", "0", "0"},
};

TEST(SettingsKeys, EnvironmentValueToMember) {
    std::set<std::string> covered;
    for (const auto& c : env_cases) {
        Settings s = halvard::settings::defaults();
        const Field& field = row(c.key);
        // Asserted because the next line calls it, and a row without a variable has nothing to
        // call.
        ASSERT_TRUE(field.apply_env) << c.key;
        field.apply_env(s, c.value);
        EXPECT_EQ(field.format(s), c.written) << c.key << " env " << c.value;
        covered.insert(c.key);
    }
    // Only the fixed rows with a variable must have a case; game options share one kind of row and
    // are not demanded here.
    for (const Field& field : halvard::settings::fields()) {
        if (field.env) {
            EXPECT_TRUE(covered.count(field.key)) << "no case for " << field.key;
        }
    }
}

// The whole output is compared, so each bad value prints exactly one line. It names the variable
// with its full prefix, though the row holds the short name, and the member stays at its default.
TEST(SettingsKeys, UnusableEnvironmentValuesThatSayWhy) {
    struct Case {
        const char* key;
        const char* value;
        const char* written;
        const char* message;
    } cases[] = {
        {"input.name_entry", "bogus", "keyboard", "[settings] SKELDA_OSK_MODE: keyboard or fixed\n"},
        {"game.sixty_fps", "2", "1", "[settings] SKELDA_SIXTY_FPS: 0 to 1; ignored\n"},
        {"game.display_rate", "on", "1", "[settings] SKELDA_DISPLAY_RATE: 0 to 1; ignored\n"},
    };
    for (const auto& c : cases) {
        Settings s = halvard::settings::defaults();
        // The capture surrounds just the call under test and is ended before the next round, since
        // googletest allows one capture of stderr at a time.
        testing::internal::CaptureStderr();
        row(c.key).apply_env(s, c.value);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(row(c.key).format(s), c.written);
    }
}

// Out-of-range values are made by casts, as no file text can produce them. The written text then
// falls back to a name that the next load accepts.
TEST(SettingsKeys, EnumTextsAndUnknownValues) {
    using namespace halvard::settings;
    EXPECT_STREQ(name_of(Performance::overlay_log), "overlay+log");
    EXPECT_STREQ(name_of(FrameRate::fps120), "120");
    // A value outside the table is written as the table's first name.
    EXPECT_STREQ(name_of(static_cast<Aspect>(7)), "original");
    Settings s = defaults();
    s.present_mode = static_cast<PresentMode>(9);
    EXPECT_EQ(row("video.present_mode").format(s), "vsync");
    s.trigger_profile = 4;  // beyond this profile's (empty) list
    EXPECT_EQ(row("input.trigger_profile").format(s), "standard");
}

}  // namespace
