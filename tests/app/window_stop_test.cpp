// A stop signal while a screen waits for the player: the paused menu, the setup's welcome
// screen and the game's save list each open in a real window, one SIGTERM or one SIGINT
// ends the program the orderly way (exit code 4 and the stop's reason as the last word)
// within a second, as a stop during play does. A screen that ignored the first signal would
// run on until the time limit, and a second signal would end it at once with 128 + the signal.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

std::string shown(const RunResult& run) { return "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err; }

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

enum class Screen { menu, setup, save_list };

struct StopCase {
    const char* name;
    Screen screen;
    // Takes the shot "open" once the screen is up; the signal goes when it is written.
    const char* script;
    const char* last_line;  // before the reason
};

TEST(WindowStop, OneSignalEndsEveryWaitingScreenTheOrderlyWay) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    const StopCase cases[] = {
        {"paused menu", Screen::menu, "20: key Escape 1; 200: shot open", "Runtime stopped: "},
        {"setup welcome", Screen::setup, "10: shot open", "Stopped: "},
        {"save list", Screen::save_list, "60: shot open", "Runtime stopped: "},
    };
    const std::pair<int, const char*> signals[] = {{SIGTERM, "terminated (SIGTERM)"}, {SIGINT, "interrupted (SIGINT)"}};
    for (const StopCase& c : cases) {
        for (const auto& [number, reason] : signals) {
            const std::string name = std::string(c.name) + ", " + reason;
            TempFolder root;
            const fs::path shots = root.path() / "shots";
            fs::create_directories(shots);
            std::map<std::string, std::string> env{{"SKELDA_SCREENSHOT_DIR", shots.string()},
                                                   {"SKELDA_INPUT_SCRIPT", c.script},
                                                   {"SKELDA_NO_RENDER", "<unset>"},
                                                   {"SKELDA_SHELL", "<unset>"},
                                                   {"SKELDA_GE_BACKEND", "<unset>"},
                                                   {"CORVANE_MAX_DISPATCHES", "<unset>"},
                                                   {"SDL_AUDIO_DRIVER", "dummy"}};
            std::vector<std::string> arguments;
            if (c.screen == Screen::setup) {
                fs::create_directories(root.path() / "data");
                arguments = {"--install"};
            } else {
                const GameFolders folders =
                    c.screen == Screen::menu ? make_game_folders(root.path(), APP_FLIPS_ELF, DEMO_ISO)
                                             : make_game_folders(root.path(), WINDOW_DIALOGS_ELF, WINDOW_DIALOGS_ISO);
                arguments = {folders.game.string()};
            }
            env["SKELDA_DATA_DIR"] = (root.path() / "data").string();

            std::chrono::steady_clock::time_point sent{};
            const auto open = [&] {
                if (!fs::exists(shots / "open.bmp")) return false;
                sent = std::chrono::steady_clock::now();
                return true;
            };
            const dialog_test::DisplayLock lock;  // its window takes the focus
            const RunResult run = test_support::run_child(SKELDA_NATIVE, arguments, env, std::chrono::seconds(60),
                                                          {{std::chrono::milliseconds(0), number, open}});
            const auto took = std::chrono::steady_clock::now() - sent;
            ASSERT_NE(sent, std::chrono::steady_clock::time_point{}) << name << ": the screen never opened" << shown(run);
            EXPECT_EQ(run.exit_code, 4) << name << shown(run);
            EXPECT_NE(run.out.find(c.last_line + std::string(reason) + "\n"), std::string::npos) << name << shown(run);
            EXPECT_LT(took, std::chrono::seconds(1)) << name << shown(run);
            if (c.screen == Screen::menu)
                EXPECT_NE(run.out.find("[menu] opened"), std::string::npos) << name << shown(run);
            if (c.screen == Screen::save_list)
                EXPECT_NE(run.out.find("[ui] save list open: "), std::string::npos) << name << shown(run);
        }
    }
}

}  // namespace
}  // namespace app_test
