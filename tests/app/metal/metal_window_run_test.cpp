// The program with the Metal shell and backend over the host-memory layer, in a real
// window: the CPU-picture guest program's frames reach the screenshots, each guest pixel
// a scale x scale block.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which the size check in the screenshot loop then
// catches.
std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first, without a bounds check, so the caller must have checked the
// size. Bytes C0 03 00 00 give 960. The top byte is widened to unsigned before its shift, so that
// a set high bit does not land in an int's sign bit.
uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The guest program's pixel at (x, y) as 0xRRGGBB.
uint32_t pattern(uint32_t x, uint32_t y) { return ((x >> 8) * 0x40u + 0x20u) | (y & 0xFF) << 8 | (x & 0xFF) << 16; }

// Ten frames are run with a screenshot asked for at every one, and each picture found is compared
// with the guest's pattern worked out here. The pictures are read after the child has ended.
TEST(MetalWindowRun, CpuPictureFramesReachTheScreenshots) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (xvfb-run)";
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game", data = folder.path() / "data", shots = folder.path() / "shots";
    fs::create_directories(game / "ms0");
    fs::create_directories(shots);
    fs::copy_file(CPU_PICTURE_ELF, game / "EBOOT.ELF");
    fs::copy_file(DEMO_ISO, game / "disc.iso");
    const auto run = test_support::run_child(SKELDA_NATIVE_METAL, {game.string()},
                                             {{"SKELDA_DATA_DIR", data.string()},
                                              {"SKELDA_SHELL", "metal"},
                                              {"SKELDA_GE_BACKEND", "metal"},
                                              {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                              {"SKELDA_SCREENSHOT_EVERY", "1"},
                                              {"SKELDA_EXIT_AT_FRAME", "10"},
                                              {"SDL_AUDIO_DRIVER", "dummy"},
                                              {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                             std::chrono::seconds(60));
    EXPECT_NE(run.out.find("[shell] metal: "), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("[metal] drawing with "), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\[metal\] 10 frames, .* 10 uploads, )"))) << run.out;
    uint32_t frames = 0;
    for (const auto& entry : fs::directory_iterator(shots)) {
        const auto bmp = read_bytes(entry.path());
        // The 14-byte file header and the 40-byte info header of a BMP make 54 bytes. The width is
        // at offset 18 and the height at 22.
        ASSERT_GE(bmp.size(), 54u) << entry.path();
        const uint32_t width = le32(bmp, 18), height = le32(bmp, 22);
        ASSERT_EQ(width % 480, 0u);
        // The window's size is not fixed by the test, so the scale is taken from the picture: 960
        // wide gives 2, and the height must then be 544.
        const uint32_t scale = width / 480;
        ASSERT_EQ(height, 272 * scale);
        // BMP rows are padded to a multiple of four bytes. Widths that are multiples of 480
        // already fit, as 480 * 3 = 1440.
        const uint32_t row = (width * 3 + 3) & ~3u;
        // The odd steps land on both halves of the blocks at scale 2, so a wrongly filled block is
        // seen as well as a misplaced one.
        for (uint32_t y = 0; y < height; y += 7)
            for (uint32_t x = 0; x < width; x += 5) {
                // Rows are stored bottom first and pixels as blue, green, red. At scale 1 the top
                // left pixel is at 54 + 271 * 1440 = 390294.
                const size_t at = 54 + static_cast<size_t>(height - 1 - y) * row + x * 3;
                const uint32_t rgb = bmp[at + 2] << 16 | bmp[at + 1] << 8 | bmp[at];
                // At scale 2, window pixel (5, 7) belongs to guest pixel (2, 3), whose colour is
                // 0x020320.
                ASSERT_EQ(rgb, pattern(x / scale, y / scale)) << entry.path() << " " << x << "," << y;
            }
        ++frames;
    }
    // Without this count an empty folder would pass, since the loop would have checked nothing.
    EXPECT_GE(frames, 9u);
}

// The input script's quit closes the window's event loop; the run ends with the script's
// reason, not as a closed window.
TEST(MetalWindowRun, TheScriptsQuitEndsTheRunWithTheScriptsReason) {
    // No exit frame is set here, so the script's quit is what should end the run before the
    // 60-second limit.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (xvfb-run)";
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game", data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::copy_file(CPU_PICTURE_ELF, game / "EBOOT.ELF");
    fs::copy_file(DEMO_ISO, game / "disc.iso");
    const auto run = test_support::run_child(SKELDA_NATIVE_METAL, {game.string()},
                                             {{"SKELDA_DATA_DIR", data.string()},
                                              {"SKELDA_SHELL", "metal"},
                                              {"SKELDA_GE_BACKEND", "metal"},
                                              {"SKELDA_INPUT_SCRIPT", "5: quit"},
                                              {"SDL_AUDIO_DRIVER", "dummy"},
                                              {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                             std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
    EXPECT_NE(run.out.find("Runtime stopped: quit from the input script\n"), std::string::npos) << run.out << run.err;
}

}  // namespace
