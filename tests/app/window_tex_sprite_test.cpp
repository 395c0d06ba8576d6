// A texture pack replaces the game's texture in a real window: tex_sprite draws a red 32 x 32
// texture; a run with SKELDA_TEXTURE_DUMP writes it as a pack image, that image is repainted
// green at twice the size, and a run with that folder as its pack shows the green one.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "kit/gpu/texture_pack/png_encode.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

TEST(WindowTexSprite, APackImageReplacesTheDumpedTexture) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    // Named variables, not a structured binding: run_with captures them.
    const GameFolders folders = make_game_folders(root.path(), TEX_SPRITE_ELF, TEX_SPRITE_ISO);
    const fs::path& game = folders.game;
    const fs::path& data = folders.data;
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
    const Shot original = read_shot(shots / "frame_60.bmp");
    ASSERT_EQ(original.width, 960u) << shown(dumped);
    EXPECT_EQ(original.at(400, 300), (Rgb{255, 0, 0}));
    EXPECT_EQ(original.at(100, 100), (Rgb{128, 128, 128}));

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
    EXPECT_NE(replaced.out.find("[texpack] 1 texture from " + dump.string()), std::string::npos) << shown(replaced);
    const Shot shown_last = read_shot(replaced_shots / "frame_60.bmp");
    ASSERT_EQ(shown_last.width, 960u) << shown(replaced);
    EXPECT_EQ(shown_last.at(400, 300), (Rgb{0, 255, 0})) << shown(replaced);
    EXPECT_EQ(shown_last.at(100, 100), (Rgb{128, 128, 128}));
}

}  // namespace
}  // namespace app_test
