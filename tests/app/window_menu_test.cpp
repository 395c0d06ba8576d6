// The in-game menu in a real window: a game that flips until stopped runs on the Vulkan
// shell; the input script opens the menu with Escape, steps Video's first row (Resolution)
// and takes a shot of the panel. The run then ends by SIGKILL, not a quit: settings.ini
// must still parse whole and hold the new value, since each change is saved at once.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "menu_game_folders.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

// Every line a comment or "key=value" with a known-looking key, the last one ended; the
// values by key. Empty when a line is broken.
std::map<std::string, std::string> parse_settings(const std::string& text) {
    std::map<std::string, std::string> values;
    if (text.empty() || text.back() != '\n') return {};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0 || line.find('.') > equals) return {};
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

TEST(WindowMenu, EscapeOpensTheMenuAStepIsSavedAtOnceAndSurvivesAKill) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const GameFolders folders = make_menu_game_folders(root.path());
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    std::ofstream(folders.data / "settings.ini") << "video.internal_scale=3\n";

    const std::string script = "20: key Escape 1; 100: key Right 1; 130: shot menu; 160: shot taken";
    // Keys are held one frame: a frame slowed by a loaded machine then cannot repeat them.
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = test_support::run_child(
        SKELDA_NATIVE, {folders.game.string()},
        {{"SKELDA_DATA_DIR", folders.data.string()},
         {"SKELDA_SCREENSHOT_DIR", shots.string()},
         {"SKELDA_INPUT_SCRIPT", script},
         {"SKELDA_NO_RENDER", "<unset>"},
         {"SKELDA_SHELL", "<unset>"},
         {"SKELDA_GE_BACKEND", "<unset>"},
         {"SDL_AUDIO_DRIVER", "dummy"}},
        std::chrono::seconds(60), {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "taken.bmp"); }}});
    EXPECT_EQ(run.exit_code, 128 + SIGKILL) << shown(run);
    EXPECT_NE(run.out.find("Renderer: Vulkan on "), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("[menu] opened"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("[render] internal resolution 1920x1088"), std::string::npos) << shown(run);
    EXPECT_EQ(run.out.find("[menu] closed"), std::string::npos) << "killed, not closed" << shown(run);

    // The menu's panel over the game's picture, its title over the accent rule.
    const Shot shot = read_shot(shots / "menu.bmp");
    ASSERT_EQ(shot.width, 960u) << shown(run);
    ASSERT_EQ(shot.height, 544u);
    EXPECT_TRUE(near(shot.at(480, 272), kPanel, 2));
    bool rule = false;
    for (uint32_t y = 40; y < 100 && !rule; ++y) rule = near(shot.at(92, y), kAccent, 48);
    EXPECT_TRUE(rule) << "no accent rule under the menu's title";

    const std::map<std::string, std::string> saved = parse_settings(read_file(folders.data / "settings.ini"));
    ASSERT_FALSE(saved.empty()) << read_file(folders.data / "settings.ini");
    EXPECT_EQ(saved.at("video.internal_scale"), "4");
    EXPECT_EQ(saved.count("video.window_scale"), 1u) << "the whole store, not only the changed key";
    EXPECT_FALSE(fs::exists(folders.data / "settings.ini.part"));
}

// The footer's rule (0x8F, 0x5D, 0x24 at 90/255) over the panel.
constexpr Rgb kFooterRule{70, 46, 22};

// At the smallest window (x1, 480x272) and at x4 the menu shows its title rule, its tab bar,
// five rows and its footer: the footer's rule lies inside the window, and between the title
// rule and the footer rule there are at least seven lines of content (the tab bar, the first
// tab's section heading and five rows).
TEST(WindowMenu, TheMenuHoldsItsTabBarFiveRowsAndItsFooterAtX1AndX4) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    for (const uint32_t scale : {1u, 4u}) {
        TempFolder root;
        const GameFolders folders = make_menu_game_folders(root.path());
        const fs::path shots = root.path() / "shots";
        fs::create_directories(shots);
        std::ofstream(folders.data / "settings.ini") << "video.window_scale=" << scale << "\n";
        const dialog_test::DisplayLock lock;
        const RunResult run = test_support::run_child(
            SKELDA_NATIVE, {folders.game.string()},
            {{"SKELDA_DATA_DIR", folders.data.string()},
             {"SKELDA_SCREENSHOT_DIR", shots.string()},
             {"SKELDA_INPUT_SCRIPT", "20: key Escape 1; 200: shot menu; 230: shot taken"},
             {"SKELDA_NO_RENDER", "<unset>"},
             {"SKELDA_SHELL", "<unset>"},
             {"SKELDA_GE_BACKEND", "<unset>"},
             {"SDL_AUDIO_DRIVER", "dummy"}},
            std::chrono::seconds(60),
            {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "taken.bmp"); }}});
        const std::string name = "x" + std::to_string(scale);
        ASSERT_NE(run.out.find("[menu] opened"), std::string::npos) << name << shown(run);
        const Shot shot = read_shot(shots / "menu.bmp");
        ASSERT_EQ(shot.width, 480 * scale) << name << shown(run);
        ASSERT_EQ(shot.height, 272 * scale) << name;

        uint32_t title_rule = 0;
        // Right of the panel's border, where the rule is still its accent colour, and across.
        for (uint32_t y = 0; y < shot.height / 2 && title_rule == 0; ++y)
            if (near(shot.at(shot.width / 10, y), kAccent, 48) && near(shot.at(shot.width / 8, y), kAccent, 48) &&
                !near(shot.at(shot.width / 2, y), kPanel, 4))
                title_rule = y;
        ASSERT_NE(title_rule, 0u) << name << ": no title rule";
        uint32_t footer_rule = 0;
        // A line across the panel with the panel above and below it (not the panel's border).
        const auto panel_at = [&](uint32_t y) { return near(shot.at(shot.width / 2, y), kPanel, 4); };
        for (uint32_t y = shot.height - 3 * scale; y > title_rule && footer_rule == 0; --y)
            if (near(shot.at(shot.width / 4, y), kFooterRule, 6) && near(shot.at(shot.width / 2, y), kFooterRule, 6) &&
                near(shot.at(shot.width * 3 / 4, y), kFooterRule, 6) && panel_at(y - 2 * scale) &&
                panel_at(y + 2 * scale))
                footer_rule = y;
        ASSERT_NE(footer_rule, 0u) << name << ": the footer is cut off";
        EXPECT_GT(footer_rule, shot.height * 3 / 4) << name << ": the footer's rule sits high";

        int lines = 0;
        bool in_line = false;
        for (uint32_t y = title_rule + 4 * scale; y < footer_rule; ++y) {
            bool content = false;
            for (uint32_t x = shot.width / 10; x < shot.width * 9 / 10 && !content; ++x)
                content = !near(shot.at(x, y), kPanel, 24);
            if (content && !in_line) ++lines;
            in_line = content;
        }
        EXPECT_GE(lines, 7) << name << ": the tab bar, the section heading and five rows do not fit";
    }
}

}  // namespace
}  // namespace app_test
