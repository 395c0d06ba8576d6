// The main road in a window: the demo set up with --install runs with the Vulkan shell and
// backend (the defaults with a display), drawn at twice the PSP's size. Keys pressed in its
// window with xdotool reach the guest's pad, and every flipped frame is captured.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;

TEST(WindowDemo, DrawsAtTwiceThePspSizeAndTakesKeys) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    if (dialog_test::xdotool_program().empty()) GTEST_SKIP() << "xdotool is not installed";

    TempFolder root;
    const fs::path data = root.path() / "data";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(data);
    fs::create_directories(shots);
    const RunResult installed = run_program(
        SKELDA_NATIVE, {"--install", DEMO_ISO},
        {{"SKELDA_DATA_DIR", data.string()}, {"SKELDA_NO_RENDER", "1"}, {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(installed.exit_code, 0) << shown(installed);
    // Twelve paced frames last 0.2 s: long enough a run for the keys below.
    fs::create_directories(data / "ms0");
    std::ofstream(data / "ms0" / "demo_frames.txt") << "360";

    const std::string title = "skelda window test " + std::to_string(::getpid());
    const dialog_test::DisplayLock lock;
    RunResult run;
    std::thread child([&] {
        run = run_program(SKELDA_NATIVE, {},
                          {{"SKELDA_DATA_DIR", data.string()},
                           {"SKELDA_WINDOW_TITLE", title},
                           {"SKELDA_SCREENSHOT_DIR", shots.string()},
                           {"SKELDA_SCREENSHOT_EVERY", "1"},
                           {"SKELDA_NO_RENDER", "<unset>"},
                           {"SKELDA_SHELL", "<unset>"},
                           {"SKELDA_GE_BACKEND", "<unset>"},
                           {"SDL_AUDIO_DRIVER", "dummy"}});
    });
    std::string window;
    for (int tries = 0; tries < 300 && window.empty(); ++tries) {
        const auto ids = dialog_test::visible_windows("^" + title + "$");
        if (!ids.empty()) window = ids.front();
        else std::this_thread::sleep_for(50ms);
    }
    // The window opens before the guest runs: the keys go in once it draws.
    for (int tries = 0; tries < 600 && !window.empty() && !fs::exists(shots / "frame_1.bmp"); ++tries)
        std::this_thread::sleep_for(50ms);
    // Each key is held for a while, the focus and the pointer brought back before every
    // repeat: a window opened meanwhile by another program may have taken the focus.
    auto hold = [&](const char* key) {
        for (int i = 0; i < 8; ++i) {
            dialog_test::xdotool({"mousemove", "--window", window, "100", "100"});
            dialog_test::xdotool({"windowfocus", "--sync", window});
            dialog_test::xdotool({"keydown", "--window", window, key});
            std::this_thread::sleep_for(100ms);
        }
        dialog_test::xdotool({"keyup", "--window", window, key});
    };
    if (!window.empty()) {
        std::this_thread::sleep_for(300ms);
        hold("space");
        hold("Return");
    }
    child.join();
    ASSERT_FALSE(window.empty()) << "no window titled " << title << shown(run);

    EXPECT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find(", target 960x544\n"), std::string::npos) << shown(run);
    EXPECT_EQ(run.out.find("[shell]"), std::string::npos) << shown(run);
    EXPECT_EQ(run.out.find("[render] GE backend"), std::string::npos) << shown(run);
    EXPECT_EQ(run.err.find("[shell]"), std::string::npos) << shown(run);
    EXPECT_EQ(run.err.find("[render] GE backend"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame"), std::string::npos) << shown(run);
    const size_t cross = run.err.find(" buttons 0x00004000\n");
    const size_t start = run.err.find(" buttons 0x00000008\n");
    EXPECT_NE(cross, std::string::npos) << shown(run);
    EXPECT_NE(start, std::string::npos) << shown(run);
    EXPECT_LT(cross, start) << shown(run);
    EXPECT_NE(run.err.find("[guest] demo: frame "), std::string::npos) << shown(run);

    const Rgb white{255, 255, 255};
    for (uint32_t n = 1; n <= 12; ++n) {
        const Shot frame = read_shot(shots / ("frame_" + std::to_string(n) + ".bmp"));
        ASSERT_EQ(frame.width, 960u) << n;
        ASSERT_EQ(frame.height, 544u) << n;
        EXPECT_EQ(frame.at(540, 314), white) << n;                        // the triangle's centre
        EXPECT_EQ(frame.at(2 * (20 * (n - 1) + 16), 112), white) << n;  // the sprite's
        EXPECT_NE(frame.at(900, 40), white) << n;                         // nothing drawn there
        EXPECT_NE(frame.at(540, 500), white) << n;
    }
}

// The replay tool draws a recording into the Vulkan backend through a window renderer of its own,
// at the scale the recording was drawn at (the null backend's 1x), not the settings' own.
TEST(WindowDemo, ARecordingReplaysIntoTheVulkanBackend) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const std::string recording = (root.path() / "demo.gerec").string();
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_NO_RENDER", "1"},
                                       {"SKELDA_GE_BACKEND", "record"},
                                       {"SKELDA_GE_RECORD_INNER", "null"},
                                       {"SKELDA_GE_RECORD", recording},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(run.exit_code, 4) << shown(run);

    const fs::path out = root.path() / "out";
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult replay = run_program(SKELDA_NATIVE, {"--replay", recording, "--backend", "vulkan", "--out", out.string()},
                                         {{"SKELDA_DATA_DIR", data.string()}, {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(replay.exit_code, 0) << shown(replay);
    EXPECT_NE(replay.out.find("replayed into vulkan at 1x\n"), std::string::npos) << shown(replay);
    const Shot frame = read_shot(out / "frame_2.bmp");
    ASSERT_EQ(frame.width, 480u) << shown(replay);
    EXPECT_EQ(frame.at(270, 157), (Rgb{255, 255, 255}));
    EXPECT_EQ(frame.at(20 + 16, 56), (Rgb{255, 255, 255}));
}

// The demo recorded with the Vulkan backend drawing: replayed into Vulkan its pictures are
// the recorded ones exactly, and against the null backend the first differing draw is named.
TEST(WindowDemo, AVulkanRecordingReplaysExactlyAndNamesItsFirstDifference) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const std::string recording = (root.path() / "demo.gerec").string();
    const dialog_test::DisplayLock lock;  // the windows take the focus
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_SHELL", "vulkan"},
                                       {"SKELDA_GE_BACKEND", "record"},
                                       {"SKELDA_GE_RECORD_INNER", "vulkan"},
                                       {"SKELDA_GE_RECORD", recording},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.out.find("[gerec] recording frames 1-3 drawn by vulkan to "), std::string::npos) << shown(run);

    const RunResult same = run_program(SKELDA_NATIVE, {"--replay", recording, "--backend", "vulkan", "--compare"},
                                       {{"SKELDA_DATA_DIR", data.string()}, {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(same.exit_code, 0) << shown(same);
    EXPECT_NE(same.out.find(" diff 0.000000 (tol 0, 0/522240 px at 960x544) PASS\n"), std::string::npos) << shown(same);
    EXPECT_NE(same.out.find(", 3 compared, 3 passed, worst diff 0.000000 (frame 1); exit 0\n"), std::string::npos)
        << shown(same);

    const RunResult apart = run_program(SKELDA_NATIVE, {"--replay", recording, "--a", "vulkan", "--b", "null", "--first-diff"},
                                        {{"SKELDA_DATA_DIR", data.string()}, {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(apart.exit_code, 1) << shown(apart);
    EXPECT_NE(apart.out.find("[replay] frame 1: "), std::string::npos) << shown(apart);
    EXPECT_NE(apart.out.find("[replay] bisecting frame 1 ("), std::string::npos) << shown(apart);
    EXPECT_NE(apart.out.find("[replay] first difference in frame 1: draw "), std::string::npos) << shown(apart);
    EXPECT_NE(apart.out.find("\n  primitive "), std::string::npos) << shown(apart);
}

// Recordings drawn at 1x, 2x and 3x replay at the scale they were drawn at, whatever the
// settings' own, into the backend that drew them exactly.
TEST(WindowDemo, VulkanRecordingsReplayAtTheScaleTheyWereDrawnAt) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const dialog_test::DisplayLock lock;  // the windows take the focus
    for (const uint32_t scale : {1u, 2u, 3u}) {
        const std::string recording = (root.path() / ("x" + std::to_string(scale) + ".gerec")).string();
        const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                          {{"SKELDA_DATA_DIR", data.string()},
                                           {"SKELDA_SHELL", "vulkan"},
                                           {"SKELDA_INTERNAL_SCALE", std::to_string(scale)},
                                           {"SKELDA_GE_BACKEND", "record"},
                                           {"SKELDA_GE_RECORD_INNER", "vulkan"},
                                           {"SKELDA_GE_RECORD", recording},
                                           {"SDL_AUDIO_DRIVER", "dummy"}});
        ASSERT_EQ(run.exit_code, 4) << scale << shown(run);
        const RunResult same = run_program(SKELDA_NATIVE, {"--replay", recording, "--backend", "vulkan", "--compare"},
                                           {{"SKELDA_DATA_DIR", data.string()},
                                            {"SKELDA_INTERNAL_SCALE", "<unset>"},
                                            {"SDL_AUDIO_DRIVER", "dummy"}});
        const std::string size = std::to_string(480 * scale) + "x" + std::to_string(272 * scale);
        EXPECT_EQ(same.exit_code, 0) << scale << shown(same);
        EXPECT_NE(same.out.find("replayed into vulkan at " + std::to_string(scale) + "x\n"), std::string::npos)
            << shown(same);
        EXPECT_NE(same.out.find(" diff 0.000000 (tol 0, 0/" + std::to_string(480 * 272 * scale * scale) + " px at " +
                                size + ") PASS\n"),
                  std::string::npos)
            << shown(same);
        EXPECT_NE(same.out.find(", 3 compared, 3 passed, worst diff 0.000000 (frame 1); exit 0\n"), std::string::npos)
            << shown(same);
    }
}

// Under the Auto resolution a window resize changes the scale while recording: the recording
// holds the change and replays exactly, before it and after it.
TEST(WindowDemo, AVulkanRecordingAcrossAWindowResizeReplaysExactly) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    if (dialog_test::xdotool_program().empty()) GTEST_SKIP() << "xdotool is not installed";
    TempFolder root;
    // Named variables, not a structured binding: the recording thread's lambda captures them.
    const GameFolders folders = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const fs::path& game = folders.game;
    const fs::path& data = folders.data;
    std::ofstream(game / "ms0" / "demo_frames.txt") << "200";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const std::string recording = (root.path() / "resized.gerec").string();
    const std::string title = "skelda resize test " + std::to_string(::getpid());
    const dialog_test::DisplayLock lock;  // the windows take the focus
    RunResult run;
    std::thread child([&] {
        run = run_program(SKELDA_NATIVE, {game.string()},
                          {{"SKELDA_DATA_DIR", data.string()},
                           {"SKELDA_WINDOW_TITLE", title},
                           {"SKELDA_SHELL", "vulkan"},
                           {"SKELDA_INTERNAL_SCALE", "auto"},
                           {"SKELDA_GE_BACKEND", "record"},
                           {"SKELDA_GE_RECORD_INNER", "vulkan"},
                           {"SKELDA_GE_RECORD_FRAMES", "60"},
                           {"SKELDA_GE_RECORD", recording},
                           {"SKELDA_SCREENSHOT_DIR", shots.string()},
                           {"SKELDA_SCREENSHOT_EVERY", "1"},
                           {"SDL_AUDIO_DRIVER", "dummy"}});
    });
    std::string window;
    for (int tries = 0; tries < 600 && window.empty(); ++tries) {
        const auto ids = dialog_test::visible_windows("^" + title + "$");
        if (!ids.empty()) window = ids.front();
        else std::this_thread::sleep_for(25ms);
    }
    // The first frame is drawn (and recorded) at 2x before the window shrinks.
    for (int tries = 0; tries < 600 && !window.empty() && !fs::exists(shots / "frame_1.bmp"); ++tries)
        std::this_thread::sleep_for(25ms);
    if (!window.empty()) dialog_test::xdotool({"windowsize", window, "480", "272"});
    child.join();
    ASSERT_FALSE(window.empty()) << "no window titled " << title << shown(run);
    ASSERT_EQ(run.exit_code, 4) << shown(run);
    ASSERT_NE(run.out.find("[render] internal resolution 480x272\n"), std::string::npos) << shown(run);
    ASSERT_NE(run.out.find("[gerec] saved 60 frames, "), std::string::npos) << shown(run);

    const RunResult same = run_program(SKELDA_NATIVE, {"--replay", recording, "--backend", "vulkan", "--compare"},
                                       {{"SKELDA_DATA_DIR", data.string()},
                                        {"SKELDA_INTERNAL_SCALE", "<unset>"},
                                        {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(same.exit_code, 0) << shown(same);
    EXPECT_NE(same.out.find(", 60 compared, 60 passed, worst diff 0.000000 "), std::string::npos) << shown(same);
    // Both sizes are in the recording: the resize came within it.
    EXPECT_NE(same.out.find(" px at 960x544) PASS\n"), std::string::npos) << shown(same);
    EXPECT_NE(same.out.find(" px at 480x272) PASS\n"), std::string::npos) << shown(same);
}

// A recording started after the first frame begins with what the targets held: the demo's
// earlier sprites, which it never clears, replay with it exactly.
TEST(WindowDemo, ARecordingStartedAtFrameTwoReplaysExactly) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const std::string recording = (root.path() / "late.gerec").string();
    const dialog_test::DisplayLock lock;  // the windows take the focus
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_SHELL", "vulkan"},
                                       {"SKELDA_GE_BACKEND", "record"},
                                       {"SKELDA_GE_RECORD_INNER", "vulkan"},
                                       {"SKELDA_GE_RECORD_AT", "2"},
                                       {"SKELDA_GE_RECORD", recording},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.out.find("[gerec] recording from frame 2\n"), std::string::npos) << shown(run);
    const RunResult same = run_program(SKELDA_NATIVE, {"--replay", recording, "--backend", "vulkan", "--compare"},
                                       {{"SKELDA_DATA_DIR", data.string()}, {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(same.exit_code, 0) << shown(same);
    EXPECT_NE(same.out.find(", 3 compared, 3 passed, worst diff 0.000000 (frame 2); exit 0\n"), std::string::npos)
        << shown(same);
}

}  // namespace
}  // namespace app_test
