// Key steps of the input script in a real window, pressed quickly: from the Video tab's top,
// seven and fifteen presses of Down three frames apart land on the rows that the same presses
// reach ten frames apart, in the smallest window and in a short one, where the list scrolls as
// the focus moves.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>
#include <utility>

#include "menu_game_folders.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

// The pixels of two shots that differ by more than the game's picture behind the panel can.
int differing_pixels(const Shot& a, const Shot& b) {
    int count = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) count += near(a.at(x, y), b.at(x, y), 24) ? 0 : 1;
    return count;
}

TEST(WindowMenuPresses, EachQuickPressMovesTheFocusOneRow) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    // The smallest window the interface allows, and the PSP's own size.
    for (const std::string size : {"338x230", "480x272"}) {
        // The shots after seven and after fifteen presses, `apart` frames from press to press.
        const auto run_at = [&](int apart, const fs::path& root) {
            const GameFolders folders = make_menu_game_folders(root);
            const fs::path shots = root / "shots";
            fs::create_directories(shots);
            std::string script = "20: key Escape 1";
            int frame = 140;
            for (int i = 1; i <= 15; ++i) {
                script += "; " + std::to_string(frame) + ": key Down 1";
                frame += apart;
                if (i == 7) {
                    script += "; " + std::to_string(frame + 20) + ": shot seven";
                    frame += 40;
                }
            }
            script += "; " + std::to_string(frame + 20) + ": shot fifteen";
            // Killed once the last shot is surely written whole.
            script += "; " + std::to_string(frame + 30) + ": shot end";
            const dialog_test::DisplayLock lock;
            const RunResult run = test_support::run_child(
                SKELDA_NATIVE, {folders.game.string()},
                with_home(window_environment(folders.data, shots, script, size), root / "home"),
                std::chrono::seconds(90),
                {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "end.bmp"); }}});
            EXPECT_NE(run.out.find("[menu] opened"), std::string::npos) << size << shown(run);
            return std::pair{read_shot(shots / "seven.bmp"), read_shot(shots / "fifteen.bmp")};
        };
        TempFolder slow_root, quick_root;
        const auto slow = run_at(10, slow_root.path());
        const auto quick = run_at(3, quick_root.path());
        for (const auto& [name, a, b] : {std::tuple{"seven", &slow.first, &quick.first},
                                        std::tuple{"fifteen", &slow.second, &quick.second}}) {
            ASSERT_GT(a->width, 0u) << size << " " << name;
            ASSERT_EQ(a->width, b->width) << size << " " << name;
            ASSERT_EQ(a->height, b->height) << size << " " << name;
            EXPECT_LT(differing_pixels(*a, *b), 40) << size << ", " << name << " presses: another row is focused";
        }
    }
}

}  // namespace
}  // namespace app_test
