// A texture pack imported through the in-game menu in a real window: with HOME a folder
// holding a small pack (textures.ini and two PNG images), the input script opens the menu,
// goes down Video to "Import texture pack", opens the pack's folder, copies it into the data
// folder and leaves the menu. The pack ends in textures/<game id> of the user data folder
// and the renderer loads it. And the pack's review in a small window opens at its top: its
// header and its first action, focused, both in view.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "kit/gpu/texture_pack/png_encode.h"
#include "live_run.h"
#include "menu_game_folders.h"
#include "program_run.h"
#include "window_shot.h"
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
    const GameFolders folders = make_menu_game_folders(root.path());
    const fs::path home = root.path() / "home";
    const fs::path pack = home / "pack";
    fs::create_directories(pack);
    std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n0000000000000002 = b.png\n";
    put_png(pack / "a.png");
    put_png(pack / "b.png");

    // Escape (Video, Resolution focused); once the menu is open, down past Display, Window
    // size, Aspect ratio, the two filters and Texture pack to "Import texture pack"; Return
    // opens the browser at HOME; down to "pack" and into it. The folder is checked and then
    // copied on threads of their own: Return copies once the review is up, and once the pack
    // is installed Return leaves the result (Done) and the run quits. Keys are held one frame:
    // a frame slowed by a loaded machine then cannot repeat them.
    const LiveSteps live(root.path() / "live");
    const dialog_test::DisplayLock lock;  // its window takes the focus
    test_support::RunningChild child(SKELDA_NATIVE, {folders.game.string()},
                                     {{"SKELDA_DATA_DIR", folders.data.string()},
                                      {"HOME", home.string()},
                                      {"SKELDA_INPUT_SCRIPT", "20: key Escape 1"},
                                      {"SKELDA_INPUT_LIVE", live.path().string()},
                                      {"SKELDA_NO_RENDER", "<unset>"},
                                      {"SKELDA_SHELL", "<unset>"},
                                      {"SKELDA_GE_BACKEND", "<unset>"},
                                      {"SDL_AUDIO_DRIVER", "dummy"}});
    const bool reached =
        live.add_after(child, "[menu] opened",
                       "30: key Down 1; 38: key Down 1; 46: key Down 1; 54: key Down 1; 62: key Down 1; 70: key Down 1; "
                       "78: key Down 1; 100: key Return 1; 140: key Down 1; 148: key Down 1; 160: key Return 1") &&
        live.add_after(child, "[texpack] import from", "5: key Return 1") &&
        live.add_after(child, "[texpack] installed", "5: key Return 1; 35: quit");
    const RunResult run = ended(child);
    ASSERT_TRUE(reached) << shown(run);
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

// The rows of a shot's left half that hold the accent colour, in runs of consecutive rows:
// the title's rule, the tab's mark, section titles and the focused row's bar.
struct AccentRun {
    uint32_t top = 0, bottom = 0, left = UINT32_MAX, right = 0;
    uint32_t height() const { return bottom - top + 1; }
};
std::vector<AccentRun> accent_runs(const Shot& shot) {
    std::vector<AccentRun> runs;
    for (uint32_t y = 0; y < shot.height; ++y) {
        std::optional<AccentRun> row;
        for (uint32_t x = 0; x < shot.width / 2; ++x) {
            if (!near(shot.at(x, y), kAccent, 40)) continue;
            if (!row) row = AccentRun{y, y, x, x};
            row->left = std::min(row->left, x);
            row->right = std::max(row->right, x);
        }
        if (!row) continue;
        if (!runs.empty() && runs.back().bottom + 1 == y) {
            runs.back().bottom = y;
            runs.back().left = std::min(runs.back().left, row->left);
            runs.back().right = std::max(runs.back().right, row->right);
        } else {
            runs.push_back(*row);
        }
    }
    return runs;
}

// The first section title: the first run of accent as tall as a line of text and wider than a
// focus bar.
std::optional<AccentRun> first_title(const std::vector<AccentRun>& runs) {
    for (const AccentRun& run : runs)
        if (run.height() >= 5 && run.height() <= 14 && run.right - run.left >= 40) return run;
    return std::nullopt;
}

// The focused row's bar: the tallest run of accent a few pixels wide.
std::optional<AccentRun> focus_bar(const Shot& shot) {
    std::optional<AccentRun> tallest;
    for (uint32_t x = 0; x < shot.width / 2; ++x) {
        uint32_t start = 0;
        for (uint32_t y = 0; y <= shot.height; ++y) {
            if (y < shot.height && near(shot.at(x, y), kAccent, 40)) continue;
            if (y > start && (!tallest || y - start > tallest->height())) tallest = AccentRun{start, y - 1, x, x};
            start = y + 1;
        }
    }
    return tallest;
}

TEST(WindowTexturePack, TheReviewOpensAtItsTopWithItsFirstActionInViewInASmallWindow) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const GameFolders folders = make_menu_game_folders(root.path());
    const fs::path home = root.path() / "home";
    const fs::path pack = home / "pack";
    fs::create_directories(pack);
    // Names of missing images make the review longer than its room.
    std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n"
                                            "0000000000000002 = b.png\n0000000000000003 = missing one.png\n"
                                            "0000000000000004 = missing two.png\n";
    put_png(pack / "a.png");
    put_png(pack / "b.png");
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    // As above to the review, with a shot of the menu, its list at its top with its first row
    // focused, and one of the review as it opens.
    const LiveSteps live(root.path() / "live");
    std::map<std::string, std::string> environment =
        with_home(window_environment(folders.data, shots, "20: key Escape 1", "640x360"), home);
    environment["SKELDA_INPUT_LIVE"] = live.path().string();
    const dialog_test::DisplayLock lock;
    test_support::RunningChild child(SKELDA_NATIVE, {folders.game.string()}, environment);
    std::string steps = "20: shot menu";
    int frame = 30;
    for (int i = 0; i < 7; ++i, frame += 8) steps += "; " + std::to_string(frame) + ": key Down 1";
    steps += "; " + std::to_string(frame + 14) + ": key Return 1; " + std::to_string(frame + 54) + ": key Down 1; " +
             std::to_string(frame + 62) + ": key Down 1; " + std::to_string(frame + 74) + ": key Return 1";
    const bool reached = live.add_after(child, "[menu] opened", steps) &&
                         live.add_after(child, "[texpack] import from", "10: shot review; 20: shot end");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reached && !fs::exists(shots / "end.bmp") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.send_signal(SIGKILL);
    const RunResult run = ended(child);
    ASSERT_TRUE(reached) << shown(run);
    ASSERT_NE(run.out.find("[texpack] import from " + pack.string()), std::string::npos) << shown(run);
    const Shot menu = read_shot(shots / "menu.bmp");
    const Shot review = read_shot(shots / "review.bmp");
    ASSERT_EQ(menu.width, 640u) << shown(run);
    ASSERT_EQ(review.width, 640u) << shown(run);
    const std::optional<AccentRun> first_row = focus_bar(menu);
    ASSERT_TRUE(first_row.has_value());
    // The review's header, the section title at the list's top: seen whole just below the
    // current tab's mark, the last thin run of accent above it.
    const std::vector<AccentRun> runs = accent_runs(review);
    const std::optional<AccentRun> header = first_title(runs);
    ASSERT_TRUE(header.has_value()) << "no section title as the review opens";
    std::optional<AccentRun> mark;
    for (const AccentRun& run : runs)
        if (run.bottom < header->top && run.height() <= 4) mark = run;
    ASSERT_TRUE(mark.has_value());
    EXPECT_LE(header->top - mark->bottom, first_row->height()) << "the review did not open at its top";
    // The first action focused below it, its bar whole: as tall as the menu's first row's.
    const std::optional<AccentRun> bar = focus_bar(review);
    ASSERT_TRUE(bar.has_value());
    EXPECT_GT(bar->top, header->bottom);
    EXPECT_GE(bar->height() + 1, first_row->height()) << "the focused action is cut: " << bar->height() << " px";
}

}  // namespace
}  // namespace app_test
