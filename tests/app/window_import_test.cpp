// A save imported through the in-game menu in a real window: with HOME a folder holding a
// save of this game, the input script opens the menu, goes to System, "Import save...",
// opens the save's folder in the browser, answers "Replace and import" and "Restart now".
// The save is then on the memory stick, the one it replaced under PSP/SAVEDATA/.backup,
// and the program starts again.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "menu_game_folders.h"
#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"
#include "tests/kit/savedata/outside_saves.h"

namespace app_test {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(WindowImport, ASaveImportedFromTheMenuReplacesTheOldOneAndTheProgramStartsAgain) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const GameFolders folders = make_menu_game_folders(root.path());
    const fs::path home = root.path() / "home";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const fs::path saves = folders.game / "ms0" / "PSP" / "SAVEDATA";
    outside_saves::make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1, 1});
    outside_saves::make_plain_save(home / "ZKXQ40271P0000", "ZKXQ40271P0000", {2, 2, 2});

    // Escape; W three times to System; down to "Import save..." (below Resume, the pause
    // toggle, the data folder, the setup and quit); Return; "Import from this folder" (HOME
    // holds the save); "Replace and import"; "Restart now". Each step waits for the last.
    const std::string script =
        "10: shot start; 20: key Escape 1; 100: key W 1; 110: key W 1; 120: key W 1; 140: key Down 1; 148: key Down 1; "
        "156: key Down 1; 164: key Down 1; 172: key Down 1; 185: key Return 1; 215: key Return 1; 245: key Return 1; "
        "275: key Return 1";
    const fs::path backups = saves / ".backup";
    // Killed once the program started again: the first shot written anew after the import.
    std::optional<fs::file_time_type> imported;
    const auto started_again = [&] {
        std::error_code error;
        if (!imported) {
            if (fs::is_directory(backups, error)) imported = fs::file_time_type::clock::now();
            return false;
        }
        const fs::file_time_type shot = fs::last_write_time(shots / "start.bmp", error);
        return !error && shot > *imported;
    };
    // Keys are held one frame: a frame slowed by a loaded machine then cannot repeat them.
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = test_support::run_child(
        SKELDA_NATIVE, {folders.game.string()},
        with_home(window_environment(folders.data, shots, script), home),
        std::chrono::seconds(60), {{std::chrono::milliseconds(0), SIGKILL, started_again}});
    EXPECT_EQ(run.exit_code, 128 + SIGKILL) << shown(run);
    EXPECT_LT(run.lasted, std::chrono::seconds(55)) << "killed at the time limit, not once started again";
    const std::string source = (home / "ZKXQ40271P0000").string();
    EXPECT_NE(run.out.find("[saves] 1 save folder(s) found in " + home.string() + "\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("[saves]   ZKXQ40271P0000: ok\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("[saves] import ZKXQ40271P0000 from " + source + ": done; the replaced save is in " +
                           (backups).string() + "/"),
              std::string::npos)
        << shown(run);
    EXPECT_NE(run.out.find("; quitting\n"), std::string::npos) << shown(run);
    EXPECT_EQ(count_of(run.out, "SkeldaNative PSP bootstrap\n"), 2u) << "started again" << shown(run);

    EXPECT_EQ(outside_saves::read_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN"), (outside_saves::Bytes{2, 2, 2}));
    std::vector<fs::path> stamps;
    for (const auto& entry : fs::directory_iterator(backups)) stamps.push_back(entry.path());
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(outside_saves::read_bytes(stamps[0] / "ZKXQ40271P0000" / "DATA.BIN"), (outside_saves::Bytes{1, 1}))
        << "the replaced save kept under .backup/<stamp>/";
    EXPECT_EQ(outside_saves::read_bytes(home / "ZKXQ40271P0000" / "DATA.BIN"), (outside_saves::Bytes{2, 2, 2}))
        << "the source is copied, not moved";
}

}  // namespace
}  // namespace app_test
