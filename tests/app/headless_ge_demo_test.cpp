// The GE demo program through the real program with no rendering: the bring-up puts the
// headless shell and the null backend in place, its three lists of three draws reach the
// backend through the GE module, every flip goes through the display hub, and each frame
// is captured.

#include <gtest/gtest.h>

#include "program_run.h"

namespace app_test {
namespace {

TEST(HeadlessGeDemo, NineDrawsOverThreeFramesEachCaptured) {
    TempFolder root;
    const fs::path game = root.path() / "game";
    const fs::path data = root.path() / "data";
    const fs::path shots = root.path() / "shots";
    for (const fs::path& folder : {game / "ms0", data, shots}) fs::create_directories(folder);
    fs::copy_file(GE_DEMO_ELF, game / "EBOOT.ELF");
    fs::copy_file(GE_DEMO_ISO, game / "disc.iso");

    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_NO_RENDER", "1"},
                                       {"SKELDA_GE_BACKEND", "null"},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SKELDA_SCREENSHOT_EVERY", "1"},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("[render] GE backend null (draws nothing, presents black, counts draws), without a window\n"),
              std::string::npos)
        << shown;
    for (int frame = 1; frame <= 3; ++frame) {
        const std::string path = (shots / ("frame_" + std::to_string(frame) + ".bmp")).string();
        EXPECT_NE(run.out.find("[render] frame " + std::to_string(frame) + " (" + std::to_string(3 * frame) +
                               " draws) -> " + path + "\n"),
                  std::string::npos)
            << shown;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_NE(run.out.find("[render] null backend: 3 frames, 9 draws submitted"), std::string::npos) << shown;
    EXPECT_NE(run.err.find("[guest] ge_demo: 3 frames, 0 lists still running\n"
                           "[guest] ge_demo: 3 signals (last 0x00000123), 3 finishes\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace app_test
