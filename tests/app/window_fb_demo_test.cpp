// Drawn frame buffers in a real window: fb_demo reads its drawn rectangles back with the CPU,
// copies part of its frame buffer with a block transfer, and draws a sprite textured from the
// frame buffer before and after the CPU writes over part of it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first
    std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Picture read_bmp(const fs::path& path) {
    const std::string file = read_file(path);
    Picture p;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return p;
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 |
               uint32_t(uint8_t(file[at + 2])) << 16 | uint32_t(uint8_t(file[at + 3])) << 24;
    };
    const uint32_t offset = u32(10), width = u32(18), height = u32(22);
    const uint32_t row = (width * 3 + 3) / 4 * 4;
    if (uint8_t(file[28]) != 24 || file.size() < offset + size_t{row} * height) return p;
    p.width = width;
    p.height = height;
    p.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t in = offset + size_t{height - 1 - y} * row + x * 3;
            const size_t out = (size_t{y} * width + x) * 3;
            p.rgb[out] = uint8_t(file[in + 2]);
            p.rgb[out + 1] = uint8_t(file[in + 1]);
            p.rgb[out + 2] = uint8_t(file[in]);
        }
    }
    return p;
}

std::string shown(const RunResult& run) { return "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err; }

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
    const Picture rendered = read_bmp(shots / "frame_3.bmp");
    ASSERT_EQ(rendered.width, 960u) << shown(run);
    EXPECT_EQ(rendered.at(160, 160), (std::array<uint8_t, 3>{255, 0, 0})) << shown(run);  // red at (80, 80)
    EXPECT_EQ(rendered.at(480, 200), (std::array<uint8_t, 3>{0, 255, 0}));               // green at (240, 100)
    EXPECT_EQ(rendered.at(760, 400), (std::array<uint8_t, 3>{0, 0, 255}));               // blue at (380, 200)
    EXPECT_EQ(rendered.at(40, 40), (std::array<uint8_t, 3>{0x10, 0x20, 0x40}));          // the clear colour
    const Picture rewritten = read_bmp(shots / "frame_4.bmp");
    ASSERT_EQ(rewritten.width, 960u);
    EXPECT_EQ(rewritten.at(40, 40), (std::array<uint8_t, 3>{255, 255, 0}));    // the CPU's yellow square
    EXPECT_EQ(rewritten.at(160, 160), (std::array<uint8_t, 3>{255, 0, 0}));    // the rest as drawn
    EXPECT_EQ(rewritten.at(480, 200), (std::array<uint8_t, 3>{0, 255, 0}));
}

}  // namespace
}  // namespace app_test
