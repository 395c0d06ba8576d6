// The focus seen in a real window at a portrait, a small and a large size: the setup's big
// buttons show their focus ring whole on both sides, and in the menu's import browser the
// folder just left, focused after going up from it at the end of a long list, is drawn whole
// in the list, as whole as the first row was when the browser opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "live_run.h"
#include "menu_game_folders.h"
#include "program_run.h"
#include "window_shot.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

struct Size {
    uint32_t width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
constexpr Size kSizes[] = {{360, 640}, {480, 272}, {1920, 1080}};

std::map<std::string, std::string> window_run(const fs::path& data, const fs::path& shots, const std::string& script,
                                              const Size& size) {
    return window_environment(data, shots, script, size.name());
}

// The highlighted colour (0xFB, 0xE6, 0xA6) of a focused primary button and of the focus ring,
// counted where it covers most of a pixel.
bool bright(const Rgb& c) { return c[0] > 150 && c[1] > 140 && c[2] > 95 && c[0] - c[2] > 40; }

// A line of the shot crossing a focused primary button: a narrow bright run (the ring's left
// side), a gap, the wide body, a gap and the ring's right side. Empty when no line shows it.
std::string ring_line(const Shot& shot) {
    for (uint32_t y = 0; y < shot.height; ++y) {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (uint32_t x = 0; x < shot.width; ++x) {
            if (!bright(shot.at(x, y))) continue;
            if (!runs.empty() && runs.back().second + 1 == x)
                runs.back().second = x;
            else
                runs.push_back({x, x});
        }
        for (size_t i = 1; i + 1 < runs.size(); ++i) {
            const uint32_t body = runs[i].second - runs[i].first + 1;
            const uint32_t left = runs[i - 1].second - runs[i - 1].first + 1;
            const uint32_t right = runs[i + 1].second - runs[i + 1].first + 1;
            if (body >= 40 && left * 6 <= body && right * 6 <= body && runs[i].first - runs[i - 1].second <= 12 &&
                runs[i + 1].first - runs[i].second <= 12)
                return "line " + std::to_string(y) + ": ring " + std::to_string(runs[i - 1].first) + ", body " +
                       std::to_string(runs[i].first) + "-" + std::to_string(runs[i].second) + ", ring " +
                       std::to_string(runs[i + 1].second);
        }
    }
    return {};
}

// The tallest upright run of the accent colour: the bar at the focused row's left, as much of
// it as the list shows.
uint32_t focus_bar(const Shot& shot) {
    uint32_t tallest = 0;
    for (uint32_t x = 0; x < shot.width / 2; ++x) {
        uint32_t run = 0;
        for (uint32_t y = 0; y < shot.height; ++y) {
            run = near(shot.at(x, y), kAccent, 40) ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
    }
    return tallest;
}

TEST(WindowFocusView, TheSetupsBigButtonsShowTheirFocusRingOnBothSides) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    for (const Size& size : kSizes) {
        TempFolder root;
        const fs::path data = root.path() / "data";
        const fs::path shots = root.path() / "shots";
        fs::create_directories(data);
        fs::create_directories(shots);
        // Welcome ("Choose disc image" focused), the dropped disc set up, done ("Play" focused).
        // The disc is checked and the done screen shot once the setup's thread has put the
        // executable in place. The check has no sign to wait for: Return comes 300 frames after
        // the drop, 2.5 s at the setup screens' 120 frames a second.
        const std::string script = "5: shot welcome; 10: drop " + std::string(DEMO_ISO) + "; 310: key Return";
        const LiveSteps live(root.path() / "live");
        std::map<std::string, std::string> environment = window_run(data, shots, script, size);
        environment["SKELDA_INPUT_LIVE"] = live.path().string();
        const dialog_test::DisplayLock lock;
        test_support::RunningChild child(SKELDA_NATIVE, {"--install"}, environment);
        const bool reached =
            live.add_when([&] { return fs::exists(data / "EBOOT.ELF"); }, "10: shot done; 20: quit");
        const RunResult run = ended(child);
        ASSERT_TRUE(reached) << shown(run);
        ASSERT_NE(run.out.find("[render] window " + size.name() + " (WINDOW_SIZE)"), std::string::npos) << shown(run);
        for (const char* name : {"welcome", "done"}) {
            const Shot shot = read_shot(shots / (std::string(name) + ".bmp"));
            ASSERT_EQ(shot.width, size.width) << name;
            EXPECT_FALSE(ring_line(shot).empty()) << size.name() << " " << name << ": no ring on both sides";
        }
    }
}

TEST(WindowFocusView, GoingUpFromTheLastOfManyFoldersShowsItWhole) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    for (const Size& size : kSizes) {
        TempFolder root;
        const GameFolders folders = make_menu_game_folders(root.path());
        const fs::path home = root.path() / "home";
        for (int i = 10; i < 50; ++i) fs::create_directories(home / ("f" + std::to_string(i)));
        const fs::path shots = root.path() / "shots";
        fs::create_directories(shots);
        // Escape; W three times to System; down to "Import save..."; Return: the browser at
        // HOME with its first row focused. Down past "Parent folder" and forty folders to the
        // last; Return opens it; Backspace goes up with it focused; Escape goes back to the tab.
        std::string script = "20: key Escape 1; 100: key W 1; 110: key W 1; 120: key W 1; 140: key Down 1; "
                             "148: key Down 1; 156: key Down 1; 164: key Down 1; 172: key Down 1; 185: key Return 1; "
                             "215: shot top";
        int frame = 225;
        for (int i = 0; i < 41; ++i, frame += 6) script += "; " + std::to_string(frame) + ": key Down 1";
        script += "; " + std::to_string(frame + 10) + ": key Return 1";
        script += "; " + std::to_string(frame + 40) + ": key Backspace 1";
        script += "; " + std::to_string(frame + 70) + ": shot up";
        script += "; " + std::to_string(frame + 80) + ": key Escape 1";
        script += "; " + std::to_string(frame + 110) + ": shot tab";
        // Killed once the last shot is surely written whole.
        script += "; " + std::to_string(frame + 120) + ": shot end";
        const dialog_test::DisplayLock lock;
        const RunResult run = test_support::run_child(
            SKELDA_NATIVE, {folders.game.string()},
            with_home(window_run(folders.data, shots, script, size), home),
            std::chrono::seconds(90),
            {{std::chrono::milliseconds(0), SIGKILL, [&] { return fs::exists(shots / "end.bmp"); }}});
        ASSERT_NE(run.out.find("[menu] opened"), std::string::npos) << size.name() << shown(run);
        const Shot top = read_shot(shots / "top.bmp");
        const Shot up = read_shot(shots / "up.bmp");
        const Shot tab = read_shot(shots / "tab.bmp");
        ASSERT_EQ(top.width, size.width) << size.name() << shown(run);
        ASSERT_EQ(up.width, size.width) << size.name();
        ASSERT_EQ(tab.width, size.width) << size.name();
        const uint32_t whole = focus_bar(top);
        EXPECT_GT(whole, 8u) << size.name() << ": the first row's focus bar";
        EXPECT_GE(focus_bar(up) + 1, whole) << size.name() << ": the folder left is cut by the list's end";
        EXPECT_GE(focus_bar(tab) + 1, whole) << size.name() << ": the System tab's focused row";
    }
}

}  // namespace
}  // namespace app_test
