// A decoded movie reaches the Vulkan window: the movie-window guest program plays the movie
// demo's flat-colour movie through the PSMF player into a RAM frame buffer and flips each
// picture; the frame captures show the movie's colours over the whole picture.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>

#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

TEST(WindowMovie, DecodedPicturesAreShownInTheirColours) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    // The movie's frames in turn, as limited-range Y, Cb, Cr (81, 90, 240), (145, 54, 34) and
    // (41, 240, 110) convert to RGB.
    const std::array<std::array<int, 3>, 3> colours = {{{232, 8, 8}, {18, 242, 19}, {3, 3, 227}}};
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), MOVIE_WINDOW_ELF, MOVIE_DEMO_ISO);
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
                                       {"SDL_AUDIO_DRIVER", "dummy"},
                                       // On a loaded machine the busy clock would move virtual time
                                       // past a picture before it is flipped.
                                       {"SKELDA_NO_BUSY_CLOCK", "1"},
                                       {"CORVANE_MAX_DISPATCHES", "50000000"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << shown;
    std::set<size_t> seen;
    uint32_t frames = 0;
    for (const auto& entry : fs::directory_iterator(shots)) {
        const std::string bmp = read_file(entry.path());
        ASSERT_GE(bmp.size(), 54u) << entry.path();
        const uint32_t width = le32(bmp, 18), height = le32(bmp, 22);
        ASSERT_EQ(width, 960u) << entry.path();
        ASSERT_EQ(height, 544u) << entry.path();
        const uint32_t row = (width * 3 + 3) & ~3u;
        // The colour at the centre names the picture; every point of the frame shows it.
        auto pixel = [&](uint32_t x, uint32_t y) {
            const size_t at = 54 + size_t{height - 1 - y} * row + size_t{x} * 3;
            return std::array<int, 3>{uint8_t(bmp[at + 2]), uint8_t(bmp[at + 1]), uint8_t(bmp[at])};
        };
        auto near = [](const std::array<int, 3>& a, const std::array<int, 3>& b) {
            for (int c = 0; c < 3; ++c)
                if (std::abs(a[c] - b[c]) > 4) return false;
            return true;
        };
        const std::array<int, 3> centre = pixel(width / 2, height / 2);
        size_t which = colours.size();
        for (size_t k = 0; k < colours.size(); ++k)
            if (near(centre, colours[k])) which = k;
        ASSERT_LT(which, colours.size()) << entry.path() << " centre " << centre[0] << "," << centre[1] << ","
                                         << centre[2] << shown;
        seen.insert(which);
        for (uint32_t y = 1; y < height - 1; y += 17)
            for (uint32_t x = 1; x < width - 1; x += 23)
                ASSERT_TRUE(near(pixel(x, y), colours[which])) << entry.path() << " " << x << "," << y;
        ++frames;
    }
    EXPECT_GE(frames, 3u) << shown;
    EXPECT_EQ(seen.size(), colours.size()) << "every colour of the movie was shown" << shown;
}

}  // namespace
}  // namespace app_test
