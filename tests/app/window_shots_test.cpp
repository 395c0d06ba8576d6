// "shot" steps of an input script in the Vulkan window: a step on each of thirty frames, with
// fast loading thinning the presented frames, still writes thirty pictures.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"
#include "window_shot.h"

namespace app_test {
namespace {

TEST(WindowShots, EveryShotStepWritesItsPicture) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    std::ofstream(game / "ms0" / "demo_frames.txt") << "90";
    std::string script;
    for (int frame = 1; frame <= 30; ++frame) script += std::to_string(frame) + ": shot s" + std::to_string(frame) + ";";
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_SHELL", "vulkan"},
                                       {"SKELDA_GE_BACKEND", "vulkan"},
                                       {"SKELDA_NO_RENDER", "<unset>"},
                                       {"SKELDA_FAST_LOADING", "1"},
                                       {"SKELDA_INPUT_SCRIPT", script},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(run.exit_code, 4) << shown(run);
    for (int frame = 1; frame <= 30; ++frame) {
        const Shot shot = read_shot(shots / ("s" + std::to_string(frame) + ".bmp"));
        EXPECT_EQ(shot.width, 960u) << frame << shown(run);
    }
}

}  // namespace
}  // namespace app_test
