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
#include <optional>
#include <vector>

#include "kit/gpu/texture_pack/png_encode.h"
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
    std::string script = "20: key Escape 1; 90: shot menu";
    int frame = 100;
    for (int i = 0; i < 7; ++i, frame += 8) script += "; " + std::to_string(frame) + ": key Down 1";
    script += "; " + std::to_string(frame + 14) + ": key Return 1; " + std::to_string(frame + 54) + ": key Down 1; " +
              std::to_string(frame + 62) + ": key Down 1; " + std::to_string(frame + 74) + ": key Return 1; " +
              std::to_string(frame + 114) + ": shot review; " + std::to_string(frame + 124) + ": shot end";
    const dialog_test::DisplayLock lock;
    const RunResult run = test_support::run_child(
        SKELDA_NATIVE, {folders.game.string()},
        with_home(window_environment(folders.data, shots, script, "640x360"), home),
        std::chrono::seconds(90),
        {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "end.bmp"); }}});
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
