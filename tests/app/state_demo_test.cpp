// The draw state of a game's picture end to end: state_demo, installed with --install, runs in a
// window with the Vulkan renderer and the GPU decoding check; its screenshots hold the lit and
// fogged triangle, the skinned strip, the stencil sprite and, from frame 200, the dithered and
// blended 16-bit scene, each pixel as the GE's arithmetic gives it; the frames written back to
// guest memory hold the stencil in alpha.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>

#include "program_run.h"

namespace app_test {
namespace {

struct Shot {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first
    std::array<int, 3> at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Shot read_shot(const fs::path& path) {
    const std::string file = read_file(path);
    Shot p;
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
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p.rgb[(size_t{y} * width + x) * 3 + c] = uint8_t(file[offset + size_t{height - 1 - y} * row + x * 3 + 2 - c]);
    return p;
}

std::array<int, 3> bytes(float r, float g, float b) {
    auto one = [](float v) { return int(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {one(r), one(g), one(b)};
}

// The GE's 565 quantisation of bytes, with the dither offset of the PSP pixel (x, y) when rows are given.
std::array<int, 3> quantise565(std::array<int, 3> value, const uint32_t* rows, uint32_t x, uint32_t y) {
    int offset = 0;
    if (rows != nullptr) offset = int(((rows[y & 3] >> (4 * (x & 3))) & 15) ^ 8) - 8;
    std::array<int, 3> out{};
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = uint32_t(std::clamp(value[c] + offset, 0, 255));
        const uint32_t kept = c == 1 ? v >> 2 : v >> 3;
        out[c] = int(c == 1 ? (kept << 2 | kept >> 4) : (kept << 3 | kept >> 2));
    }
    return out;
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, int tolerance, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c;
}

TEST(StateDemo, LitFoggedSkinnedStencilledAndDitheredDrawsInAWindow) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const fs::path data = root.path() / "data";
    const fs::path shots = root.path() / "shots";
    fs::create_directories(data);
    fs::create_directories(shots);
    const RunResult installed = run_program(
        SKELDA_NATIVE, {"--install", STATE_DEMO_ISO},
        {{"SKELDA_DATA_DIR", data.string()}, {"SKELDA_NO_RENDER", "1"}, {"SDL_AUDIO_DRIVER", "dummy"}});
    ASSERT_EQ(installed.exit_code, 0) << shown(installed);
    const RunResult run = run_program(SKELDA_NATIVE, {},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                       {"SKELDA_SCREENSHOT_EVERY", "150"},
                                       {"SKELDA_CHECK_GPU_DECODE", "1"},
                                       {"SKELDA_NO_RENDER", "<unset>"},
                                       {"SKELDA_SHELL", "<unset>"},
                                       {"SKELDA_GE_BACKEND", "<unset>"},
                                       {"SDL_AUDIO_DRIVER", "dummy"}},
                                      std::chrono::seconds(300));  // 320 interpreted frames: over a minute on a loaded machine
    EXPECT_NE(run.err.find("state_demo: 320 frames"), std::string::npos) << shown(run);
    if (std::getenv("STATE_DEMO_SHOW")) std::cout << shown(run);
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << shown(run);
    // The frames written back to guest memory carry the stencil value in the sprite's alpha
    // (0x9A, red 0xFF) and the cleared stencil under the background.
    EXPECT_NE(run.err.find("state_demo: stencil sprite alpha 154 red 255 blue 0\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.err.find("state_demo: background alpha 0 red 16\n"), std::string::npos) << shown(run);
    // The skinned strip went to the decoding program, and every vertex of it matched the CPU's.
    const size_t check = run.out.find("[gpu-decode-check] ");
    ASSERT_NE(check, std::string::npos) << shown(run);
    EXPECT_NE(run.out.find(" 0 differed\n", check), std::string::npos) << shown(run);
    EXPECT_EQ(run.out.find("differs by"), std::string::npos) << shown(run);

    // The 32-bit frame buffer, 960 x 544: each PSP pixel is two by two.
    const Shot first = read_shot(shots / "frame_150.bmp");
    ASSERT_EQ(first.width, 960u) << shown(run);
    ASSERT_EQ(first.height, 544u);
    const float ambient = (32.0f / 255.0f) * (64.0f / 255.0f);
    const float r = ambient + 0xC0 / 255.0f, g = ambient + 0x80 / 255.0f, b = ambient;
    expect_near(first.at(192, 326), bytes(0.5f * r, 0.5f * g, 0.5f * b + 0.5f), 1, "lit and fogged");
    expect_near(first.at(504, 272), {0x40, 0xC0, 0x20}, 1, "skinned strip");
    expect_near(first.at(850, 70), {255, 0, 0}, 0, "stencil sprite");
    expect_near(first.at(900, 500), {0x10, 0x20, 0x30}, 0, "background");

    // The 16-bit frame buffer: dithered exactly on the left, blended in the program on the right.
    const Shot second = read_shot(shots / "frame_300.bmp");
    ASSERT_EQ(second.width, 960u);
    const uint32_t rows[4] = {0x1F2E, 0x3D4C, 0x5B6A, 0x7980};
    uint32_t mismatched = 0;
    for (uint32_t y = 2; y < 542; y += 5)
        for (uint32_t x = 2; x < 476; x += 5)
            if (second.at(x, y) != quantise565({0x64, 0x32, 0xC8}, rows, x / 2, y / 2)) ++mismatched;
    EXPECT_EQ(mismatched, 0u);
    const auto background = quantise565({0x60, 0x40, 0x20}, nullptr, 0, 0);
    const float alpha = 128.0f / 255.0f;
    std::array<int, 3> mixed{};
    for (int c = 0; c < 3; ++c)
        mixed[c] = int(std::nearbyint(std::clamp(alpha + background[c] / 255.0f * (1 - alpha), 0.0f, 1.0f) * 255.0f));
    EXPECT_EQ(second.at(720, 272), quantise565(mixed, nullptr, 0, 0));
}

}  // namespace
}  // namespace app_test
