// The first start in a window: SkeldaNative --install draws the setup screens with the
// Vulkan renderer, an input script drops the demo's disc image onto the window and presses
// Return through storage, progress and done; the game then starts under the start hint.
// A file that is no disc image shows the error screen. Checked in the script's window shots.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "live_run.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

// The panel fills the window's middle, and its title has the accent rule below it.
void expect_panel(const Shot& shot, const std::string& name) {
    ASSERT_EQ(shot.width, 960u) << name;
    ASSERT_EQ(shot.height, 544u) << name;
    EXPECT_TRUE(near(shot.at(480, 272), kPanel, 2)) << name;
    bool rule = false;
    for (uint32_t y = 40; y < 100 && !rule; ++y) rule = near(shot.at(92, y), kAccent, 48);
    EXPECT_TRUE(rule) << name << ": no accent rule under the title";
}

std::map<std::string, std::string> window_run(const fs::path& data, const fs::path& shots, const std::string& script) {
    return window_environment(data, shots, script);
}

TEST(WindowSetup, TheDroppedDiscIsSetUpAndTheGameStartsUnderTheHint) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const fs::path data = root.path() / "data";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(data / "ms0");
    fs::create_directories(shots);
    std::ofstream(data / "ms0" / "demo_frames.txt") << "200";  // a few seconds of game

    // The setup checks the disc and writes its files on a thread of its own. The check has no
    // sign to wait for, so Return comes 300 frames after the drop (2.5 s at the setup screens'
    // 120 frames a second); the done screen is shot and passed once the executable is in
    // place, however long a loaded machine takes to write it.
    const std::string script = "5: shot welcome; 10: drop " + std::string(DEMO_ISO) + "; 310: key Return";
    const LiveSteps live(root.path() / "live");
    std::map<std::string, std::string> environment = window_run(data, shots, script);
    environment["SKELDA_INPUT_LIVE"] = live.path().string();
    const dialog_test::DisplayLock lock;  // its window takes the focus
    test_support::RunningChild child(SKELDA_NATIVE, {"--install"}, environment);
    const bool reached = live.add_when([&] { return fs::exists(data / "EBOOT.ELF"); },
                                       "10: shot done; 20: key Return 1; 100: shot hint");
    const RunResult run = ended(child);
    ASSERT_TRUE(reached) << shown(run);
    EXPECT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << shown(run);
    EXPECT_EQ(run.out.find("[ui] cannot draw the interface"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("Copying the disc image: 100%"), std::string::npos) << shown(run);
    EXPECT_NE(run.err.find("[guest] demo: drew 200 frames"), std::string::npos) << shown(run);
    EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));
    EXPECT_TRUE(fs::is_regular_file(data / "disc.iso"));
    EXPECT_TRUE(fs::is_directory(data / "ms0"));

    expect_panel(read_shot(shots / "welcome.bmp"), "welcome");
    expect_panel(read_shot(shots / "done.bmp"), "done");
    // The game's picture (black around the demo's shapes) with the hint's box at the bottom.
    const Shot hint = read_shot(shots / "hint.bmp");
    ASSERT_EQ(hint.width, 960u) << shown(run);
    EXPECT_EQ(hint.at(100, 300), (Rgb{0, 0, 0}));
    EXPECT_EQ(hint.at(540, 330), (Rgb{255, 255, 255}));  // the demo's triangle
    EXPECT_TRUE(near(hint.at(480, 495), kPanel, 2)) << "no start hint at the bottom";
    EXPECT_EQ(hint.at(480, 300), (Rgb{0, 0, 0}));
}

TEST(WindowSetup, AFileThatIsNoDiscImageShowsTheErrorScreen) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const fs::path data = root.path() / "data";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(data);
    fs::create_directories(shots);
    const fs::path bad = root.path() / "not_a_disc.iso";
    std::ofstream(bad) << std::string(100000, 'x');

    // The file is checked on a thread of its own: the shot comes 300 frames (2.5 s) after the drop.
    const std::string script = "10: drop " + bad.string() + "; 310: shot error; 320: quit";
    const dialog_test::DisplayLock lock;
    const RunResult run = run_program(SKELDA_NATIVE, {"--install"}, window_run(data, shots, script));
    EXPECT_NE(run.exit_code, 0) << shown(run);
    EXPECT_NE(run.err.find("Setup: \"not_a_disc.iso\" is not a disc image "), std::string::npos) << shown(run);
    EXPECT_FALSE(fs::exists(data / "EBOOT.ELF"));
    expect_panel(read_shot(shots / "error.bmp"), "error");
}

}  // namespace
}  // namespace app_test
