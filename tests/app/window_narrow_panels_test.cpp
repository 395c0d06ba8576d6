// Portrait windows, narrower than 4:3, in a real window: the setup's welcome and storage
// screens and the in-game menu at 480x800 and 720x1280. In the script's shots the panel
// stands in the window's middle at the size its width allows a narrow panel, as tall as the
// window gives it, and nothing is drawn in the panel's padding: no text runs past the
// panel's content. And the menu's texts in a portrait, the smallest landscape and a large
// window: no line of text has less ink height than a 9 px text's capitals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "menu_game_folders.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

struct Portrait {
    uint32_t width;
    uint32_t height;
    float size;  // the interface size the width allows
};
constexpr Portrait kPortraits[] = {{480, 800, 16.0f}, {720, 1280, 24.0f}};

std::map<std::string, std::string> window_run(const fs::path& data, const fs::path& shots, const std::string& script,
                                              const Portrait& p) {
    return window_environment(data, shots, script, std::to_string(p.width) + "x" + std::to_string(p.height));
}

// The panel of a screen at its interface size u: a margin of 3 % of the window's smaller side,
// at most 46u wide and 31u high, or, narrower than 36u, up to 1.5 times its width; centred.
struct PanelBox {
    float x0, y0, x1, y1, pad_x, pad_y, rounding;
};
PanelBox panel_box(const Portrait& p) {
    const float m = std::round(std::min(p.width, p.height) * 0.03f);
    const float w = std::min(p.width - 2 * m, 46 * p.size);
    const float tallest = w < 36 * p.size ? std::max(31 * p.size, 1.5f * w) : 31 * p.size;
    const float h = std::min(p.height - 2 * m, tallest);
    const float s = p.size / 20.0f;
    return {(p.width - w) / 2, (p.height - h) / 2, (p.width + w) / 2, (p.height + h) / 2, 26 * s, 20 * s, 12 * s};
}

// The shot shows the panel at its place, with text in it and nothing in its padding; with
// `plain`, the window around it is one colour.
void expect_panel(const Shot& shot, const Portrait& p, const std::string& name, bool plain) {
    ASSERT_EQ(shot.width, p.width) << name;
    ASSERT_EQ(shot.height, p.height) << name;
    const PanelBox b = panel_box(p);
    const uint32_t cx = p.width / 2;
    // Just inside the panel's top and bottom edges, and at its left and right, the panel's colour.
    EXPECT_TRUE(near(shot.at(cx, static_cast<uint32_t>(b.y0 + 4)), kPanel, 6)) << name << ": no panel at its top";
    EXPECT_TRUE(near(shot.at(cx, static_cast<uint32_t>(b.y1 - 4)), kPanel, 6)) << name << ": no panel at its bottom";
    int drawn = 0;
    int in_padding = 0;
    int outside = 0;
    std::ostringstream first;
    const Rgb background = shot.at(1, 1);
    for (uint32_t y = 0; y < shot.height; ++y) {
        for (uint32_t x = 0; x < shot.width; ++x) {
            const float fx = x + 0.5f;
            const float fy = y + 0.5f;
            const Rgb c = shot.at(x, y);
            const bool inside = fx > b.x0 + 3 && fx < b.x1 - 3 && fy > b.y0 + 3 && fy < b.y1 - 3;
            const bool beyond = fx < b.x0 - 3 || fx > b.x1 + 3 || fy < b.y0 - 3 || fy > b.y1 + 3;
            if (beyond) {
                if (plain && !near(c, background, 6)) ++outside;
                continue;
            }
            if (!inside) continue;
            // Away from the rounded corners, the padding strips hold nothing (the footer's key
            // caps, 1.15u on a line of 1u, and their outline reach into the bottom one by less than 0.2u).
            const bool content = fx > b.x0 + b.pad_x - 1 && fx < b.x1 - b.pad_x + 1 && fy > b.y0 + b.pad_y - 1 &&
                                 fy < b.y1 - b.pad_y + 0.2f * p.size + 1;
            const bool corner = (fx < b.x0 + b.rounding + 3 || fx > b.x1 - b.rounding - 3) &&
                                (fy < b.y0 + b.rounding + 3 || fy > b.y1 - b.rounding - 3);
            if (near(c, kPanel, 10)) continue;
            if (content) {
                ++drawn;
            } else if (!corner) {
                if (in_padding++ == 0) first << " first at " << x << ',' << y;
            }
        }
    }
    EXPECT_GT(drawn, 2000) << name << ": hardly anything drawn in the panel";
    EXPECT_EQ(in_padding, 0) << name << ": drawn in the panel's padding" << first.str();
    EXPECT_EQ(outside, 0) << name << ": drawn outside the panel";
}

TEST(WindowNarrowPanels, TheSetupScreensStayInTheirPanelInPortraitWindows) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    for (const Portrait& p : kPortraits) {
        const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
        TempFolder root;
        const fs::path data = root.path() / "data";
        const fs::path shots = root.path() / "shots";
        fs::create_directories(data);
        fs::create_directories(shots);
        // The storage screen waits for a choice; the script takes its shot, then quits. The disc
        // is checked on a thread of its own first: the shot comes 300 frames (2.5 s at the setup
        // screens' 120 frames a second) after the drop.
        const std::string script = "5: shot welcome; 10: drop " + std::string(DEMO_ISO) +
                                   "; 310: shot storage; 320: quit";
        const dialog_test::DisplayLock lock;
        const RunResult run = run_program(SKELDA_NATIVE, {"--install"}, window_run(data, shots, script, p));
        ASSERT_NE(run.out.find("[render] window " + name + " (WINDOW_SIZE)"), std::string::npos) << shown(run);
        EXPECT_EQ(run.out.find("[ui] cannot draw the interface"), std::string::npos) << shown(run);
        EXPECT_EQ(run.err.find("is not a disc image"), std::string::npos) << "the storage screen, not the error" << shown(run);
        expect_panel(read_shot(shots / "welcome.bmp"), p, name + " welcome", true);
        expect_panel(read_shot(shots / "storage.bmp"), p, name + " storage", true);
    }
}

// A shot of the menu, open over the running game, in a window of that size.
Shot menu_shot(const Portrait& p) {
    const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
    TempFolder root;
    const GameFolders folders = make_menu_game_folders(root.path());
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots);
    const dialog_test::DisplayLock lock;
    const RunResult run = test_support::run_child(
        SKELDA_NATIVE, {folders.game.string()},
        window_run(folders.data, shots, "20: key Escape 1; 200: shot menu; 230: shot taken", p), std::chrono::seconds(60),
        {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "taken.bmp"); }}});
    EXPECT_NE(run.out.find("[menu] opened"), std::string::npos) << name << shown(run);
    return read_shot(shots / "menu.bmp");
}

TEST(WindowNarrowPanels, TheMenuStaysInItsPanelInPortraitWindows) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    for (const Portrait& p : kPortraits) {
        const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
        expect_panel(menu_shot(p), p, name + " menu", false);
    }
}

// The ink heights of the text lines in a strip of the panel's content where labels, section
// titles, the footer's help and its keys start: the rows where a pixel stands out from the
// row's own ground (the panel, a focused or hovered row's fill, left of the labels) run
// together. Bands of one or two rows are edges of boxes and rules, never a line of text.
std::vector<int> ink_heights(const Shot& shot, const Portrait& p) {
    const PanelBox b = panel_box(p);
    const float s = p.size / 20.0f;
    const int ground_x = static_cast<int>(b.x0 + b.pad_x + std::round(8 * s));
    const int x0 = static_cast<int>(b.x0 + b.pad_x + std::round(16 * s));
    const int x1 = x0 + static_cast<int>(6 * p.size);
    std::vector<int> heights;
    int band = 0;
    for (int y = static_cast<int>(b.y0 + b.pad_y); y <= static_cast<int>(b.y1 - b.pad_y) + 1; ++y) {
        const Rgb ground = shot.at(static_cast<uint32_t>(ground_x), static_cast<uint32_t>(y));
        bool lit = false;
        for (int x = x0; x < x1 && !lit; ++x) lit = !near(shot.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)), ground, 45);
        if (lit) {
            ++band;
            continue;
        }
        if (band > 2) heights.push_back(band);
        band = 0;
    }
    return heights;
}

TEST(WindowNarrowPanels, NoTextOfTheMenuHasLessInkThanANinePixelText) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    // A portrait window, the smallest landscape one the game's own screen gives, and a large one.
    for (const Portrait& p : {Portrait{360, 640, 12.0f}, Portrait{480, 272, 11.0f}, Portrait{1920, 1080, 37.0f}}) {
        const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
        const Shot shot = menu_shot(p);
        ASSERT_EQ(shot.width, p.width) << name;
        ASSERT_EQ(shot.height, p.height) << name;
        const std::vector<int> heights = ink_heights(shot, p);
        std::ostringstream all;
        for (const int h : heights) all << ' ' << h;
        // The title, the tab bar's key cap, section titles, rows, the footer's help and keys.
        EXPECT_GE(heights.size(), 6u) << name << ":" << all.str();
        // A 9 px text's capitals and ascenders take 6 px and more.
        EXPECT_GE(*std::min_element(heights.begin(), heights.end()), 6) << name << ":" << all.str();
    }
}

}  // namespace
}  // namespace app_test
