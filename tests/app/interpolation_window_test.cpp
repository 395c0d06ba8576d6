// Frame interpolation end to end: the turning cube of tests/guest/interp_demo runs in a
// window at "120" frames a second; in-between presents are blended, the replay check at frame 150 draws the older frame again pixel
// for pixel, and the picture halfway differs from both frames it lies between.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

// The pixel bytes of a BMP the renderer wrote (its header is the same for all of one size).
std::string pixels_of(const fs::path& path) {
    const std::string file = read_file(path);
    return file.size() > 54 ? file.substr(54) : std::string();
}

TEST(InterpolationWindow, BlendsInBetweenFramesAndDrawsTheOlderFrameAgain) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), INTERP_DEMO_ELF);
    {
        std::ofstream settings(data / "settings.ini");
        // Fast loading would fast-forward this demo (it loads nothing and plays no sound). The
        // governor stays at 120, so that frame 150 is interpolated however slow the machine is
        // (its steps are tested on their own).
        settings << "video.frame_rate=120\nvideo.frame_rate_auto=false\nvideo.fast_loading=false\n";
    }
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const dialog_test::DisplayLock lock;
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_TRACE_INTERPOLATION", "1"},
                                       {"SKELDA_CHECK_REPLAY", "1"},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.err.find("interp_demo: 180 frames, 0 lists still running"), std::string::npos) << shown(run);

    // The seconds at a rate above the game's blended presents.
    const std::regex report(R"(\[interp\] (\d+) of 120 fps, \d+ frames: [^\n]*presents \d+, (\d+) blended)");
    bool blended_above_60 = false;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), report); it != std::sregex_iterator(); ++it) {
        if (std::stoi((*it)[1]) > 60 && std::stoi((*it)[2]) > 0) blended_above_60 = true;
    }
    EXPECT_TRUE(blended_above_60) << shown(run);

    const std::regex check(R"(\[interp\] replay check at frame 150: 0 of 522240 pixels differ from the frame drawn again \(\d+ draw calls\)\n)");
    EXPECT_TRUE(std::regex_search(run.out, check)) << shown(run);

    const std::string older = pixels_of(shots / "replay_150_older.bmp");
    const std::string again = pixels_of(shots / "replay_150_again.bmp");
    const std::string half = pixels_of(shots / "replay_150_half.bmp");
    const std::string newer = pixels_of(shots / "replay_150_newer.bmp");
    ASSERT_FALSE(half.empty()) << shown(run);
    EXPECT_EQ(again, older);
    EXPECT_NE(half, older);
    EXPECT_NE(half, newer);
}

}  // namespace
}  // namespace app_test
