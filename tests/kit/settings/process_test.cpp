// Behaviour decided once per process: each scenario runs its child part in a
// process of its own and looks at what it left behind.

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace settings_test;

// Checks the summary line as well as the exit code, because googletest also exits with 0 when the
// child skips its test or its filter matches nothing; the summary then says "0 tests." The child's
// output goes into the failure message, since its own failed checks are printed in another
// process.
void expect_child_passes(const std::string& scenario, const std::map<std::string, std::string>& environment) {
    ChildResult result = run_child(scenario, environment);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

// ---- no settings.ini ----

void no_file_child() {
    EXPECT_EQ(halvard::settings::game_option("sixty_fps"), 1u);  // loads the settings
    // An option name that the profile does not have reads as 0 and is no error.
    EXPECT_EQ(halvard::settings::game_option("no_such_option"), 0u);
    const auto& s = halvard::settings::current();
    // 0 stands for automatic scaling, which the parent then sees in the file as "auto".
    EXPECT_EQ(s.internal_scale, 0u);
    EXPECT_EQ(s.volume, 100u);
    EXPECT_EQ(s.name, "Pilot");
    halvard::settings::save();
}

// The data folder lies two levels below the temporary root and neither level exists yet, so the
// child also proves that both get created on the way to the first save.
TEST(SettingsProcess, NoFileGivesDefaultsAndTheFirstSaveWritesEveryKey) {
    TempFolder root;
    const fs::path data = root.path() / "new" / "data";
    expect_child_passes("NoFile", {{"SKELDA_DATA_DIR", data.string()}});
    const std::string text = read_text(data / "settings.ini");
    // A match at position 0 means the file starts with exactly this header.
    EXPECT_EQ(text.rfind("# Written by SkeldaNative: the installer and the in-game menu (Esc, or L3+R3 on a "
                         "gamepad).\n# disc_image: the disc image to play from; a relative path is inside "
                         "this directory.\n",
                         0),
              0u)
        << text;
    // 77 is the size of the whole key table: 52 fixed keys, 20 bindings and 5 game options.
    EXPECT_EQ(halvard::install::read_settings_file(data).size(), 77u);
    EXPECT_EQ(ini_value(text, "video.internal_scale"), "auto");
    EXPECT_EQ(ini_value(text, "input.dead_zone"), "0.15");
    EXPECT_EQ(ini_value(text, "game.sprite_upscale"), "0");
    EXPECT_EQ(ini_value(text, "input.bind.circle"), "Mouse Right / F");
    // The save writes the rows of the key table, and the disc image has no row there, so no line
    // is made up for it.
    EXPECT_EQ(ini_value(text, "disc_image"), "<absent>");
}

// ---- CRLF line ends ----

void crlf_child() {
    // The first call in this process, so the file is loaded here.
    const auto& s = halvard::settings::current();
    EXPECT_EQ(s.volume, 80u);
    EXPECT_TRUE(s.mute);
    EXPECT_EQ(s.server, "relay.example");
    halvard::settings::save();
}

// A carriage return left on a value would turn "80" into text that is no number, and would end up
// inside the server name, where nothing rejects it. The file also has blanks before a key, a tab
// before the equals sign and an empty CRLF line.
TEST(SettingsProcess, CrlfFileIsReadAndWrittenBackWithoutCr) {
    TempFolder data;
    write_text(data.path() / "settings.ini",
               "# comment\r\n  audio.volume\t= 80\r\naudio.mute=1\r\nnetwork.server=relay.example\r\n\r\n");
    expect_child_passes("Crlf", {{"SKELDA_DATA_DIR", data.path().string()}});
    const std::string text = read_text(data.path() / "settings.ini");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(ini_value(text, "audio.volume"), "80");
    EXPECT_EQ(ini_value(text, "audio.mute"), "1");
    EXPECT_EQ(ini_value(text, "network.server"), "relay.example");
}

// ---- the environment over the file ----

void environment_over_file_child() {
    auto& s = halvard::settings::current();
    EXPECT_TRUE(s.confirm_south);
    // SKELDA_UNTHROTTLED is "0" here and still switches the option on: for this key it counts that
    // the variable is set, not what it says.
    EXPECT_TRUE(s.unthrottled);
    EXPECT_EQ(s.volume, 30u);  // from the file, not forced
    EXPECT_EQ(halvard::settings::game_option("sixty_fps"), 0u);
    EXPECT_EQ(halvard::settings::overridden_by("input.confirm"), "SKELDA_PAD_FACE");
    EXPECT_EQ(halvard::settings::overridden_by("game.sixty_fps"), "SKELDA_SIXTY_FPS");
    EXPECT_EQ(halvard::settings::overridden_by("audio.volume"), "");
    // Assigns the value that the variable already forces. Even so the save has to keep "east", the
    // text of the file, while the volume, which no variable forces, is written as changed.
    s.confirm_south = true;
    s.volume = 55;
    halvard::settings::save();
}

// Three outcomes of one save: a forced key keeps the text it had in the file, a forced key that
// was not in the file gets no line, and a free key takes its new value, here 30 to 55.
TEST(SettingsProcess, EnvironmentBeatsTheFileAndIsNeverWritten) {
    TempFolder data;
    write_text(data.path() / "settings.ini", "input.confirm=east\naudio.volume=30\ngame.sixty_fps=1\n");
    expect_child_passes("EnvironmentOverFile", {{"SKELDA_DATA_DIR", data.path().string()},
                                                {"SKELDA_PAD_FACE", "south"},
                                                {"SKELDA_UNTHROTTLED", "0"},
                                                {"SKELDA_SIXTY_FPS", "0"}});
    const std::string text = read_text(data.path() / "settings.ini");
    EXPECT_EQ(ini_value(text, "input.confirm"), "east");
    EXPECT_EQ(ini_value(text, "game.sixty_fps"), "1");
    EXPECT_EQ(ini_value(text, "video.unthrottled"), "<absent>");
    EXPECT_EQ(ini_value(text, "audio.volume"), "55");
}

// ---- another writer between the load and the save ----

void other_writer_child() {
    // This call has to come before the two foreign writes, so that the loaded settings know
    // nothing of them when the save runs.
    auto& s = halvard::settings::current();
    EXPECT_EQ(s.volume, 90u);
    const fs::path data = halvard::install::user_data_directory();
    halvard::install::save_settings(data, {"/srv/images/game.iso"});
    // Reads the file again after save_settings so that the disc image it has just written is
    // carried into the second write.
    auto values = halvard::install::read_settings_file(data);
    values["tool.note"] = "added later";
    halvard::install::write_settings_file(data, values);
    s.volume = 60;
    halvard::settings::save();
}

// Passes only if the save merges its keys into the file as it is at that moment. Writing back what
// was read at the load would lose both foreign keys.
TEST(SettingsProcess, KeyWrittenByAnotherWriterSurvivesTheSave) {
    TempFolder data;
    write_text(data.path() / "settings.ini", "audio.volume=90\n");
    expect_child_passes("OtherWriter", {{"SKELDA_DATA_DIR", data.path().string()}});
    const std::string text = read_text(data.path() / "settings.ini");
    EXPECT_EQ(ini_value(text, "disc_image"), "/srv/images/game.iso");
    EXPECT_EQ(ini_value(text, "tool.note"), "added later");
    EXPECT_EQ(ini_value(text, "audio.volume"), "60");
}

// ---- the per-user folder of SDL ----

void preference_path_child() {
    // The last empty element gives the path a trailing separator, as SDL returns it. Paths compare
    // element by element, so without it the comparison would fail.
    const fs::path expected = fs::path(std::getenv("XDG_DATA_HOME")) / "skelda-port" / "SkeldaNative" / "";
    EXPECT_EQ(halvard::install::user_data_directory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    halvard::settings::current().volume = 5;
    halvard::settings::save();
}

// An empty variable counts as unset. HOME points into the temporary folder along with
// XDG_DATA_HOME, so a fallback to HOME would stay in there too.
TEST(SettingsProcess, EmptyDataDirVariableMeansThePerUserFolder) {
    TempFolder home;
    expect_child_passes("PreferencePath", {{"SKELDA_DATA_DIR", ""},
                                           {"XDG_DATA_HOME", home.path().string()},
                                           {"HOME", home.path().string()}});
    const fs::path ini = home.path() / "skelda-port" / "SkeldaNative" / "settings.ini";
    EXPECT_EQ(ini_value(read_text(ini), "audio.volume"), "5");
}

// ---- a profile bound at start-up, and the active edition ----

void own_hle(halvard::HleRegistrar&) {}
// The bodies are empty because only addresses are compared; two distinct functions have distinct
// addresses, which shows whose hook was chosen.
void edition_hle(halvard::HleRegistrar&) {}
void own_patch(corvane::Runtime&, const corvane::Elf32Image&) {}

// Everything bound here is static: the checks below expect pointers to these very objects back,
// not copies, so they have to live as long as the process may use them.
void bound_profile_child() {
    static const uint32_t own_slots[] = {0x08A00000, 0x08B00000};
    static const uint32_t edition_slots[] = {0x08C00000, 0x08D00000};
    static const halvard::ProfileVariant editions[] = {
        {"1111111111111111111111111111111111111111111111111111111111111111", "Bare", nullptr, nullptr, {}},
        {"2222222222222222222222222222222222222222222222222222222222222222", "Own hooks", edition_hle, nullptr,
         edition_slots},
    };
    static halvard::GameProfile profile;
    profile.env_key = "OTHERGAME";
    profile.register_extra_hle = own_hle;
    profile.patch_loaded_image = own_patch;
    profile.overlay_slots = own_slots;
    profile.variants = editions;
    halvard::bind_game_profile(profile);

    EXPECT_EQ(&halvard::game(), &profile);
    EXPECT_EQ(halvard::env_name("TRACE_IO"), "OTHERGAME_TRACE_IO");

    // Until an edition is set there is none, and the profile's own hooks apply.
    EXPECT_EQ(halvard::active_variant(), nullptr);
    EXPECT_EQ(halvard::active_register_extra_hle(), &own_hle);

    // An edition without hooks or slots leaves the profile's in force.
    halvard::set_active_variant(halvard::find_variant(editions[0].executable_sha256));
    EXPECT_EQ(halvard::active_variant(), &editions[0]);
    EXPECT_EQ(halvard::active_register_extra_hle(), &own_hle);
    EXPECT_EQ(halvard::active_patch_loaded_image(), &own_patch);
    EXPECT_EQ(halvard::active_overlay_slots().data(), own_slots);

    // Each hook is chosen on its own. This edition brings an HLE hook and slots but a null patch
    // hook, so the first two come from the edition and the patch still comes from the profile.
    halvard::set_active_variant(&editions[1]);
    EXPECT_EQ(halvard::active_register_extra_hle(), &edition_hle);
    EXPECT_EQ(halvard::active_patch_loaded_image(), &own_patch);
    EXPECT_EQ(halvard::active_overlay_slots().data(), edition_slots);
}

// Binding a profile and choosing an edition change state of the whole process, so they run in a
// child and leave the other tests alone.
TEST(SettingsProcess, BoundProfileAndEditionHooks) {
    expect_child_passes("BoundProfileAndEditions", {});
}

// The names have to match the strings given to expect_child_passes; a new scenario needs both.
const std::map<std::string, void (*)()> scenarios = {
    {"NoFile", no_file_child},
    {"Crlf", crlf_child},
    {"EnvironmentOverFile", environment_over_file_child},
    {"OtherWriter", other_writer_child},
    {"PreferencePath", preference_path_child},
    {"BoundProfileAndEditions", bound_profile_child},
};

// The child's entry point. In an ordinary run it skips, and it does so before the variable becomes
// a map key, since a std::string cannot be built from a null pointer. A name missing from the map
// fails the test, so a misspelled scenario cannot pass unnoticed.
TEST(SettingsChild, RunsTheScenarioItsParentNames) {
    if (!in_child()) GTEST_SKIP() << "the scenarios above start it in processes of their own";
    auto it = scenarios.find(std::getenv("SETTINGS_TEST_CHILD"));
    ASSERT_NE(it, scenarios.end()) << std::getenv("SETTINGS_TEST_CHILD");
    it->second();
}

}  // namespace
