// Drawn frame buffers in a real window: fb_demo reads its drawn rectangles back with the CPU,
// copies part of its frame buffer with a block transfer, and draws a sprite textured from the
// frame buffer before and after the CPU writes over part of it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

TEST(WindowFbDemo, DrawnPixelsReachTheCpuTransfersAndTextures) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), FB_DEMO_ELF, FB_DEMO_ISO);
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_SHELL", "vulkan"},
                                       {"SKELDA_GE_BACKEND", "vulkan"},
                                       {"SKELDA_NO_RENDER", "<unset>"},
                                       {"SKELDA_TRACE_FB_TEXTURES", "1"},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SKELDA_SCREENSHOT_EVERY", "1"},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(run.exit_code, 4) << shown(run);
    // The words at the rectangles' centres are their colours (alpha is the stencil's).
    const char* centres[3] = {"0000FF", "00FF00", "FF0000"};
    for (int i = 0; i < 3; ++i) {
        const std::string line = "[guest] fb_demo: centre " + std::to_string(i) + " word 0x";
        const size_t at = run.err.find(line);
        ASSERT_NE(at, std::string::npos) << shown(run);
        EXPECT_EQ(run.err.substr(at + line.size() + 2, 6), centres[i]) << shown(run);
    }
    // The block transfer's (40, 40) is the frame buffer's (240, 100): the green rectangle.
    const std::string copied = "[guest] fb_demo: copied word 0x";
    const size_t at = run.err.find(copied);
    ASSERT_NE(at, std::string::npos) << shown(run);
    EXPECT_EQ(run.err.substr(at + copied.size() + 2, 6), "00FF00") << shown(run);
    EXPECT_NE(run.out.find(" read framebuffer 0x4000000 back for a block transfer\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.err.find("[guest] fb_demo: done\n"), std::string::npos) << shown(run);

    // Flip 3 shows the sprite textured from the rendered picture, flip 4 the CPU's texels.
    const Shot rendered = read_shot(shots / "frame_3.bmp");
    ASSERT_EQ(rendered.width, 960u) << shown(run);
    EXPECT_EQ(rendered.at(160, 160), (Rgb{255, 0, 0})) << shown(run);  // red at (80, 80)
    EXPECT_EQ(rendered.at(480, 200), (Rgb{0, 255, 0}));               // green at (240, 100)
    EXPECT_EQ(rendered.at(760, 400), (Rgb{0, 0, 255}));               // blue at (380, 200)
    EXPECT_EQ(rendered.at(40, 40), (Rgb{0x10, 0x20, 0x40}));          // the clear colour
    const Shot rewritten = read_shot(shots / "frame_4.bmp");
    ASSERT_EQ(rewritten.width, 960u);
    EXPECT_EQ(rewritten.at(40, 40), (Rgb{255, 255, 0}));    // the CPU's yellow square
    EXPECT_EQ(rewritten.at(160, 160), (Rgb{255, 0, 0}));    // the rest as drawn
    EXPECT_EQ(rewritten.at(480, 200), (Rgb{0, 255, 0}));
}

}  // namespace
}  // namespace app_test
