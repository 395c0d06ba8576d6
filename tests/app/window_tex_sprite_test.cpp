// A texture pack replaces the game's texture in a real window: tex_sprite draws a red 32 x 32
// texture; a run with SKELDA_TEXTURE_DUMP writes it as a pack image, that image is repainted
// green at twice the size, and a run with that folder as its pack shows the green one.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "kit/gpu/texture_pack/png_encode.h"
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

TEST(WindowTexSprite, APackImageReplacesTheDumpedTexture) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), TEX_SPRITE_ELF, TEX_SPRITE_ISO);
    const fs::path dump = root.path() / "dump";
    const fs::path shots = root.path() / "shots";
    const fs::path replaced_shots = root.path() / "replaced";
    fs::create_directories(shots);
    fs::create_directories(replaced_shots);
    const dialog_test::DisplayLock lock;  // the windows take the focus
    auto run_with = [&](std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> environment{{"SKELDA_DATA_DIR", data.string()},
                                                       {"SKELDA_SHELL", "vulkan"},
                                                       {"SKELDA_GE_BACKEND", "vulkan"},
                                                       {"SKELDA_NO_RENDER", "<unset>"},
                                                       {"SKELDA_SCREENSHOT_EVERY", "1"},
                                                       {"SDL_AUDIO_DRIVER", "dummy"}};
        for (auto& [k, v] : extra) environment[k] = v;
        return run_program(SKELDA_NATIVE, {game.string()}, environment);
    };
    const RunResult dumped = run_with({{"SKELDA_TEXTURE_DUMP", dump.string()}, {"SKELDA_SCREENSHOT_DIR", shots.string()}});
    ASSERT_EQ(dumped.exit_code, 4) << shown(dumped);
    EXPECT_NE(dumped.out.find("[texpack] writing new textures to " + dump.string()), std::string::npos) << shown(dumped);
    std::vector<fs::path> images;
    for (const auto& entry : fs::directory_iterator(dump)) {
        if (entry.path().extension() == ".png") images.push_back(entry.path());
    }
    ASSERT_EQ(images.size(), 1u) << shown(dumped);
    EXPECT_TRUE(fs::exists(dump / "textures.ini"));
    const Picture original = read_bmp(shots / "frame_60.bmp");
    ASSERT_EQ(original.width, 960u) << shown(dumped);
    EXPECT_EQ(original.at(400, 300), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(original.at(100, 100), (std::array<uint8_t, 3>{128, 128, 128}));

    // The dumped image repainted green at 64 x 64: the pack's replacement.
    std::vector<uint8_t> green(64 * 64 * 4);
    for (size_t i = 0; i < green.size(); i += 4) {
        green[i] = 0;
        green[i + 1] = 255;
        green[i + 2] = 0;
        green[i + 3] = 255;
    }
    const std::vector<uint8_t> png = halvard::gpu::encode_png(64, 64, green.data());
    ASSERT_FALSE(png.empty());
    {
        std::ofstream out(images[0], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    const RunResult replaced =
        run_with({{"SKELDA_TEXTURE_PACK", dump.string()}, {"SKELDA_SCREENSHOT_DIR", replaced_shots.string()}});
    ASSERT_EQ(replaced.exit_code, 4) << shown(replaced);
    EXPECT_NE(replaced.out.find("[texpack] 1 textures from " + dump.string()), std::string::npos) << shown(replaced);
    const Picture shown_last = read_bmp(replaced_shots / "frame_60.bmp");
    ASSERT_EQ(shown_last.width, 960u) << shown(replaced);
    EXPECT_EQ(shown_last.at(400, 300), (std::array<uint8_t, 3>{0, 255, 0})) << shown(replaced);
    EXPECT_EQ(shown_last.at(100, 100), (std::array<uint8_t, 3>{128, 128, 128}));
}

}  // namespace
}  // namespace app_test
