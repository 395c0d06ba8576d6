// A texture pack imported through the in-game menu in a real window: with HOME a folder
// holding a small pack (textures.ini and two PNG images), the input script opens the menu,
// goes down Video to "Import texture pack", opens the pack's folder, copies it into the data
// folder and leaves the menu. The pack ends in textures/<game id> of the user data folder
// and the renderer loads it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "kit/gpu/texture_pack/png_encode.h"
#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

void put_png(const fs::path& path) {
    const std::vector<uint8_t> rgba(4 * 4 * 4, 0x80);
    const std::vector<uint8_t> png = halvard::gpu::encode_png(4, 4, rgba.data());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

TEST(WindowTexturePack, APackImportedFromTheVideoTabEndsInTheDataFolderAndIsLoaded) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const GameFolders folders = make_game_folders(root.path(), APP_FLIPS_ELF, DEMO_ISO);
    const fs::path home = root.path() / "home";
    const fs::path pack = home / "pack";
    fs::create_directories(pack);
    std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n0000000000000002 = b.png\n";
    put_png(pack / "a.png");
    put_png(pack / "b.png");

    // Escape (Video, Resolution focused); down past Display, Window size, Aspect ratio, the
    // two filters and Texture pack to "Import texture pack"; Return opens the browser at
    // HOME; down to "pack" and into it; Return copies the reviewed pack; Done; quit.
    const std::string script =
        "20: key Escape 1; 100: key Down 1; 108: key Down 1; 116: key Down 1; 124: key Down 1; 132: key Down 1; "
        "140: key Down 1; 148: key Down 1; 170: key Return 1; 210: key Down 1; 218: key Down 1; 230: key Return 1; "
        "260: key Return 1; 300: key Return 1; 330: quit";
    // Keys are held one frame: a frame slowed by a loaded machine then cannot repeat them.
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = test_support::run_child(
        SKELDA_NATIVE, {folders.game.string()},
        {{"SKELDA_DATA_DIR", folders.data.string()},
         {"HOME", home.string()},
         {"SKELDA_INPUT_SCRIPT", script},
         {"SKELDA_NO_RENDER", "<unset>"},
         {"SKELDA_SHELL", "<unset>"},
         {"SKELDA_GE_BACKEND", "<unset>"},
         {"SDL_AUDIO_DRIVER", "dummy"}},
        std::chrono::seconds(60));
    const fs::path installed = folders.data / "textures" / "ZKXQ40271";
    EXPECT_NE(run.out.find("[texpack] import from " + pack.string() + ": " + pack.string() +
                           ", 2 keys, 2 images, 3 files, 0 MB, 0 missing\n"),
              std::string::npos)
        << shown(run);
    EXPECT_NE(run.out.find("[texpack] installed " + installed.string() + "\n"), std::string::npos) << shown(run);
    // The renderer let go of its pack for the install and loaded the new one.
    EXPECT_NE(run.out.find("[texpack] 2 textures from " + installed.string() + "\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("Runtime stopped: quit from the menu"), std::string::npos) << shown(run);
    for (const char* name : {"textures.ini", "a.png", "b.png"}) {
        EXPECT_TRUE(fs::is_regular_file(installed / name)) << name;
        EXPECT_TRUE(fs::is_regular_file(pack / name)) << name << ": copied, not moved";
    }
    for (const auto& entry : fs::directory_iterator(folders.data / "textures"))
        EXPECT_EQ(entry.path().filename(), "ZKXQ40271") << "nothing of the copy's staging is left";
}

}  // namespace
}  // namespace app_test
