/*
 * Checks how settings are loaded from a folder, overlaid with environment variables and saved
 * again. Each test writes a settings.ini into a temporary folder of its own, loads it through the
 * fixture, changes members where needed, saves, and then looks at the file and at what was
 * printed. The store is a plain object and the environment a map, so these tests run in one
 * process and never touch the real variables. A load has to come before a save, because it tells
 * the store its folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "test_files.h"

namespace {

using halvard::settings::Settings;
using halvard::settings::Store;
using settings_test::ini_value;
using settings_test::read_text;
using settings_test::TempFolder;
using settings_test::write_text;

// An environment of short names, as halvard::env sees it.
struct FakeEnv {
    std::map<std::string, std::string> values;
    // The names come without the prefix: PAD_FACE here is reported as SKELDA_PAD_FACE. A missing
    // name gives null and a set but empty one gives "", a difference that some keys depend on. The
    // returned pointer reaches into the map and the lambda holds this object's address, so both
    // have to stay put while a load runs.
    halvard::settings::EnvLookup lookup() const {
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

class SettingsStore : public testing::Test {
protected:
    void write_ini(const std::string& text) { write_text(folder.path() / "settings.ini", text); }
    std::string ini() const { return read_text(folder.path() / "settings.ini"); }
    // Loads and returns what the load printed.
    std::string load() {
        testing::internal::CaptureStderr();
        store.load_from(folder.path(), env.lookup());
        return testing::internal::GetCapturedStderr();
    }
    // Also checks the result of the save, so a test that expects a failure has to pass false.
    std::string save(bool expect_ok = true) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(store.save(), expect_ok);
        return testing::internal::GetCapturedStderr();
    }

    TempFolder folder;
    FakeEnv env;
    // Declared last, so it is destroyed first, while the folder and the environment it was loaded
    // from still exist.
    Store store;
};

// The default scale obeys the same upper limit as the file, so a profile asking for 12 gets 8. A
// profile that says nothing gets 2, not the automatic 0 that this test program's profile asks for.
TEST(SettingsDefaults, DesktopAndDeviceDefaultsFromTheProfile) {
    using namespace halvard::settings;
    const Settings& d = defaults();
    EXPECT_EQ(d.internal_scale, 0u);  // the profile says auto
    EXPECT_EQ(d.name, "Pilot");
    EXPECT_EQ(d.game_options, (std::vector<uint32_t>{1, 1, 0, 1, 1}));
    EXPECT_EQ(d.bindings, halvard::input::default_bindings());
    EXPECT_FALSE(d.fullscreen);
    EXPECT_TRUE(d.mouse);

    Settings device = defaults_for(Platform::device);
    EXPECT_EQ(device.aspect, Aspect::fill);
    EXPECT_TRUE(device.fullscreen);
    EXPECT_FALSE(device.mouse);

    halvard::GameProfile other;
    other.default_internal_scale = 12;
    Settings capped = defaults_for(Platform::desktop, other);
    EXPECT_EQ(capped.internal_scale, 8u);
    EXPECT_EQ(capped.name, "");
    EXPECT_TRUE(capped.game_options.empty());
    halvard::GameProfile silent;
    EXPECT_EQ(defaults_for(Platform::desktop, silent).internal_scale, 2u);
}

// Lines without an equals sign or without a key are dropped silently. Of a repeated key the last
// one counts, so the weight is 2. The value starts after the first equals sign and a # inside it
// is plain text, hence "a=b#c". The old aspect key set to 0 means stretch.
TEST_F(SettingsStore, FileLinesTrimmedCommentsAndRepeats) {
    write_ini("  audio.volume\t= 80\r\n"
              "   # audio.mute=1\n"
              "no equals sign\n"
              "=orphan\n"
              "text.weight=0\n"
              "text.weight=2\n"
              "network.server=a=b#c\n"
              "video.keep_aspect=0\n");
    EXPECT_EQ(load(), "");
    Settings& s = store.settings();
    EXPECT_EQ(s.volume, 80u);
    EXPECT_FALSE(s.mute);
    EXPECT_EQ(s.weight, 2u);
    EXPECT_EQ(s.server, "a=b#c");
    EXPECT_EQ(s.aspect, halvard::settings::Aspect::stretch);
    save();
    const std::string text = ini();
    EXPECT_NE(text.find("\naudio.volume=80\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("orphan"), std::string::npos);
    EXPECT_EQ(text.find("no equals"), std::string::npos);
}

// The older key stands last in the file and still loses, because values are applied in the order
// of the table, not of the file.
TEST_F(SettingsStore, AspectKeyDecidesOverTheOlderKey) {
    write_ini("video.aspect=fill\nvideo.keep_aspect=0\n");
    load();
    EXPECT_EQ(store.settings().aspect, halvard::settings::Aspect::fill);
}

// Without the report the user's text would vanish unseen: the next save writes the value in use
// over the rejected one.
TEST_F(SettingsStore, RejectedValueIsReportedAndReplacedAtTheNextSave) {
    write_ini("input.name=\ngame.sixty_fps=2\n");
    EXPECT_EQ(load(), "[settings] ignoring input.name=\n[settings] ignoring game.sixty_fps=2\n");
    EXPECT_EQ(store.settings().name, "Pilot");
    save();
    EXPECT_EQ(ini_value(ini(), "input.name"), "Pilot");
    EXPECT_EQ(ini_value(ini(), "game.sixty_fps"), "1");
}

// The volume alone would not show the rejection. Minus five wrapped to a huge unsigned number
// would be capped at 100, which is also the default, so the printed line is what tells. A lone
// carriage return ends a line, so foo.bar is "a" and the "b" after it is a line without an equals
// sign.
TEST_F(SettingsStore, ANegativeCountIsRejectedNotWrappedAndOldMacLinesAreLinesToo) {
    write_ini("audio.volume=-5\rinput.name=Ada\rfoo.bar=a\rb\r\n");
    EXPECT_EQ(load(), "[settings] ignoring audio.volume=-5\n");
    EXPECT_EQ(store.settings().volume, 100u);
    EXPECT_EQ(store.settings().name, "Ada");
    // Nothing read from the file holds a line break, so the next save goes through.
    EXPECT_EQ(save(), "");
    EXPECT_EQ(ini_value(ini(), "foo.bar"), "a");
}

TEST_F(SettingsStore, ForcedKeyKeepsTheFileTextAndNamesTheVariable) {
    write_ini("input.confirm=east\n");
    env.values = {{"PAD_FACE", "south"}, {"UNTHROTTLED", "0"}};
    load();
    EXPECT_TRUE(store.settings().confirm_south);
    EXPECT_TRUE(store.settings().unthrottled);
    EXPECT_EQ(store.overridden_by("input.confirm"), "SKELDA_PAD_FACE");
    EXPECT_EQ(store.overridden_by("video.unthrottled"), "SKELDA_UNTHROTTLED");
    EXPECT_EQ(store.overridden_by("audio.volume"), "");
    // A change to a free key, to show that the save does write while it leaves the forced ones
    // alone.
    store.settings().volume = 40;
    save();
    EXPECT_EQ(ini_value(ini(), "input.confirm"), "east");
    // Forced and absent from the file: the save writes no line for it.
    EXPECT_EQ(ini_value(ini(), "video.unthrottled"), "<absent>");
    EXPECT_EQ(ini_value(ini(), "audio.volume"), "40");
}

// What makes a key forced is that its variable is set, not that its value is usable. The option
// keeps its default of 1 and is still reported as overridden.
TEST_F(SettingsStore, UnusableVariableStillForcesItsKey) {
    env.values = {{"SIXTY_FPS", "2"}};
    std::string printed = load();
    EXPECT_EQ(printed, "[settings] SKELDA_SIXTY_FPS: 0 to 1; ignored\n");
    EXPECT_EQ(store.settings().game_options[0], 1u);
    EXPECT_EQ(store.overridden_by("game.sixty_fps"), "SKELDA_SIXTY_FPS");
}

// Setting OSK_TEXT, even to nothing, selects the fixed entry and is named as the reason. An
// explicit OSK_MODE outranks that, but the name is still taken from OSK_TEXT.
TEST_F(SettingsStore, NameInTheEnvironmentImpliesTheFixedEntry) {
    struct Case {
        std::map<std::string, std::string> values;
        halvard::settings::NameEntry entry;
        const char* overridden;
        const char* name;
    } cases[] = {
        {{{"OSK_TEXT", ""}}, halvard::settings::NameEntry::fixed, "SKELDA_OSK_TEXT", ""},
        {{{"OSK_TEXT", "Ace"}, {"OSK_MODE", "keyboard"}}, halvard::settings::NameEntry::keyboard,
         "SKELDA_OSK_MODE", "Ace"},
        {{}, halvard::settings::NameEntry::keyboard, "", "Pilot"},
    };
    for (const auto& c : cases) {
        // The same store is loaded three times. The last case expects "Pilot" again, so each load
        // has to start from the defaults and not from the previous result.
        env.values = c.values;
        load();
        EXPECT_EQ(store.settings().name_entry, c.entry);
        EXPECT_EQ(store.overridden_by("input.name_entry"), c.overridden);
        EXPECT_EQ(store.settings().name, c.name);
    }
}

// Unknown keys are kept, with two exceptions seen here: input.type_name, and a game key that the
// profile has no option for. Keys that the file never had are written with their current values.
TEST_F(SettingsStore, SaveKeepsOtherKeysAndDropsRetiredOnes) {
    write_ini("foo.bar=kept as is\ninput.type_name=1\ngame.unknown=1\ngame.sixty_fps=0\n");
    load();
    // Another writer adds its key between the load and the save.
    halvard::install::save_settings(folder.path(), {"/Volumes/Games/image.iso"});
    EXPECT_EQ(save(), "");
    const std::string text = ini();
    EXPECT_EQ(ini_value(text, "foo.bar"), "kept as is");
    EXPECT_EQ(ini_value(text, "disc_image"), "/Volumes/Games/image.iso");
    EXPECT_EQ(ini_value(text, "input.type_name"), "<absent>");
    EXPECT_EQ(ini_value(text, "game.unknown"), "<absent>");
    EXPECT_EQ(ini_value(text, "game.sixty_fps"), "0");
    EXPECT_EQ(ini_value(text, "video.internal_scale"), "auto");
    EXPECT_EQ(ini_value(text, "input.bind.start"), "Enter / Tab");
}

// Written as it is, this value would become two lines, and the second would set disc_image at the
// next load. The save refuses as a whole and the old file stays. The single newline counted in the
// message shows that the value's own line break is not printed either.
TEST_F(SettingsStore, ValueWithALineBreakIsRefusedNotInjected) {
    write_ini("audio.volume=70\n");
    load();
    store.settings().server = "relay\ndisc_image=/tmp/evil.iso";
    std::string printed = save(false);
    EXPECT_EQ(printed.rfind("[settings] cannot write settings.ini: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("network.server holds a line break"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(ini(), "audio.volume=70\n");
}

TEST_F(SettingsStore, FailedWriteLeavesTheOldFileAndPrintsOneLine) {
    // settings.ini is a link to a file elsewhere: read through, never written through.
    const auto outside = folder.path() / "elsewhere.ini";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the load.
    std::ofstream(outside, std::ios::binary) << "audio.volume=70\n";
    std::filesystem::create_symlink(outside, folder.path() / "settings.ini");
    load();
    store.settings().volume = 10;
    std::string printed = save(false);
    EXPECT_EQ(printed, "[settings] cannot write settings.ini: Cannot write " + (folder.path() / "settings.ini").string() +
                           ": a symbolic link\n");
    // Read through the link, so this looks at the file elsewhere and shows that it was not
    // changed.
    EXPECT_EQ(ini(), "audio.volume=70\n");
    // The next save tries again.
    std::filesystem::remove(folder.path() / "settings.ini");
    save();
    EXPECT_EQ(ini_value(ini(), "audio.volume"), "10");
}

// A directory of that name makes reading fail although the path exists, which differs from having
// no file: the load reports it and gives defaults, and the save must not put those in its place.
TEST_F(SettingsStore, UnreadableFileIsNotSavedOver) {
    std::filesystem::create_directory(folder.path() / "settings.ini");  // exists, cannot be read
    std::string printed = load();
    EXPECT_EQ(printed.rfind("[settings] cannot read settings.ini: Cannot read ", 0), 0u) << printed;
    EXPECT_EQ(store.settings().volume, 100u);
    printed = save(false);
    EXPECT_EQ(printed.rfind("[settings] cannot write settings.ini: ", 0), 0u) << printed;
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "settings.ini"));
}

TEST_F(SettingsStore, UnknownFolderLoadsDefaultsAndSavesNothing) {
    testing::internal::CaptureStderr();
    // Calls the store directly because the fixture's load() always passes the temporary folder. An
    // empty path means that no folder is known; the load is silent about it, and only the save
    // reports a failure.
    store.load_from({}, env.lookup());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.settings().volume, 100u);
    std::string printed = save(false);
    EXPECT_EQ(printed.rfind("[settings] cannot write settings.ini: ", 0), 0u) << printed;
}

}  // namespace
