// Pictures the CPU made reach the Vulkan window: the CPU-picture guest program fills a frame
// buffer in main RAM and flips it; each flip uploads it into its render target at twice the
// PSP's size, and the frame captures show the guest's pattern.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

// The guest program's pixel at (x, y), one channel at a time (R, G, B).
int pattern(uint32_t x, uint32_t y, int channel) {
    switch (channel) {
        case 0: return int(x & 0xFF);
        case 1: return int(y & 0xFF);
        default: return int((x >> 8) * 0x40 + 0x20);
    }
}

TEST(WindowCpuPicture, RamFrameBuffersAreUploadedAndShown) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), CPU_PICTURE_ELF, DEMO_ISO);
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_NO_RENDER", "<unset>"},
                                       {"SKELDA_SHELL", "vulkan"},
                                       {"SKELDA_GE_BACKEND", "vulkan"},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SKELDA_SCREENSHOT_EVERY", "1"},
                                       {"SKELDA_EXIT_AT_FRAME", "6"},
                                       {"SDL_AUDIO_DRIVER", "dummy"},
                                       {"CORVANE_MAX_DISPATCHES", "50000000"}});
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << run.out << run.err;
    uint32_t frames = 0;
    for (const auto& entry : fs::directory_iterator(shots)) {
        const std::string bmp = read_file(entry.path());
        ASSERT_GE(bmp.size(), 54u) << entry.path();
        const uint32_t width = le32(bmp, 18), height = le32(bmp, 22);
        ASSERT_EQ(width, 960u) << entry.path();
        ASSERT_EQ(height, 544u) << entry.path();
        const uint32_t row = (width * 3 + 3) & ~3u;
        // Scaled by two with linear filtering: within one step of the guest's pixel, away
        // from the columns and rows where the pattern wraps.
        for (uint32_t y = 4; y < height - 4; y += 9) {
            for (uint32_t x = 4; x < width - 4; x += 7) {
                const uint32_t gx = x / 2, gy = y / 2;
                if ((gx & 0xFF) < 2 || (gx & 0xFF) > 253 || (gy & 0xFF) < 2 || (gy & 0xFF) > 253) continue;
                const size_t at = 54 + size_t{height - 1 - y} * row + size_t{x} * 3;
                const int rgb[3] = {uint8_t(bmp[at + 2]), uint8_t(bmp[at + 1]), uint8_t(bmp[at])};
                for (int c = 0; c < 3; ++c)
                    ASSERT_LE(std::abs(rgb[c] - pattern(gx, gy, c)), 1) << entry.path() << " " << x << "," << y << " " << c;
            }
        }
        ++frames;
    }
    EXPECT_GE(frames, 5u) << run.out << run.err;
}

}  // namespace
}  // namespace app_test
