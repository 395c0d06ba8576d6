// A stop signal while a screen waits for the player: the paused menu, the setup's welcome
// screen and the game's save list each open in a real window, and the setup's system
// dialogs (zenity's box, SDL's own box, the problem box and the file chooser) where no
// window can be drawn; one SIGTERM or one SIGINT ends the program the orderly way (exit
// code 4 and the stop's reason as the last word) within a second, as a stop during play
// does, and leaves no dialog behind. A screen that ignored the first signal would run on
// until the time limit, and a second signal would end it at once with 128 + the signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "menu_game_folders.h"
#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

enum class Screen { menu, setup, save_list, setup_box, own_box, problem_box, file_chooser };

// A system dialog is shown by a helper process of the program (zenity, or a fork that draws
// SDL's own box): a grandchild of this test.
bool system_dialog(Screen screen) { return screen >= Screen::setup_box; }

// The parent of a process, or 0 when it has gone or ended.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const size_t name_end = line.rfind(')');
    char state = 0;
    long parent = 0;
    if (name_end == std::string::npos || std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) != 2)
        return 0;
    return state == 'Z' || state == 'X' ? 0 : static_cast<pid_t>(parent);
}

std::vector<pid_t> grandchildren() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        char* end = nullptr;
        const long pid = std::strtol(entry.path().filename().c_str(), &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const pid_t parent = parent_of(static_cast<pid_t>(pid));
        if (parent != 0 && parent_of(parent) == ::getpid()) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

std::string command_line(pid_t pid) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) {
        if (c == '\0') c = ' ';
    }
    return line;
}

struct StopCase {
    const char* name;
    Screen screen;
    // Takes the shot "open" once the screen is up; the signal goes when it is written.
    const char* script;
    const char* last_line;  // before the reason
    // A system dialog's window, as xdotool finds it; empty for SDL's own box, whose UTF-8
    // name xdotool's search does not read: its helper process stands for it.
    std::string window = "";
};

TEST(WindowStop, OneSignalEndsEveryWaitingScreenTheOrderlyWay) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    const StopCase cases[] = {
        {"paused menu", Screen::menu, "20: key Escape 1; 200: shot open", "Runtime stopped: "},
        {"setup welcome", Screen::setup, "10: shot open", "Stopped: "},
        {"save list", Screen::save_list, "60: shot open", "Runtime stopped: "},
        {"setup box", Screen::setup_box, "", "Stopped: ", dialog_test::setup_title_pattern()},
        {"setup box that SDL draws", Screen::own_box, "", "Stopped: "},
        {"problem box", Screen::problem_box, "", "Stopped: ", "^Disc image not found$"},
        {"file chooser", Screen::file_chooser, "", "Stopped: ", dialog_test::file_chooser_pattern},
    };
    const bool zenity = !child_test::find_on_path("zenity").empty() && !dialog_test::xdotool_program().empty();
    std::string skipped;
    const std::pair<int, const char*> signals[] = {{SIGTERM, "terminated (SIGTERM)"}, {SIGINT, "interrupted (SIGINT)"}};
    for (const StopCase& c : cases) {
        for (const auto& [number, reason] : signals) {
            const std::string name = std::string(c.name) + ", " + reason;
            if (system_dialog(c.screen) && c.screen != Screen::own_box && !zenity) {
                skipped += "\n" + name + ": needs zenity and xdotool";
                continue;
            }
            TempFolder root;
            const fs::path shots = root.path() / "shots";
            fs::create_directories(shots);
            std::map<std::string, std::string> env{{"SKELDA_SCREENSHOT_DIR", shots.string()},
                                                   {"SKELDA_INPUT_SCRIPT", *c.script != '\0' ? c.script : "<unset>"},
                                                   {"SKELDA_NO_RENDER", "<unset>"},
                                                   {"SKELDA_SHELL", "<unset>"},
                                                   {"SKELDA_GE_BACKEND", "<unset>"},
                                                   {"CORVANE_MAX_DISPATCHES", "<unset>"},
                                                   {"SDL_AUDIO_DRIVER", "dummy"}};
            std::vector<std::string> arguments;
            if (system_dialog(c.screen)) {
                // No window for the setup's screens: the system dialogs stand in.
                env["SKELDA_SHELL"] = "headless";
                if (c.screen == Screen::own_box) env["PATH"] = (root.path() / "no-zenity").string();
                fs::create_directories(root.path() / "data" / "ms0");
                if (c.screen == Screen::problem_box) {
                    fs::copy_file(APP_FLIPS_ELF, root.path() / "data" / "EBOOT.ELF");  // set up, its disc gone
                } else {
                    arguments = {"--install"};
                }
            } else if (c.screen == Screen::setup) {
                fs::create_directories(root.path() / "data");
                arguments = {"--install"};
            } else {
                const GameFolders folders =
                    c.screen == Screen::menu ? make_menu_game_folders(root.path())
                                             : make_game_folders(root.path(), WINDOW_DIALOGS_ELF, WINDOW_DIALOGS_ISO);
                arguments = {folders.game.string()};
            }
            env["SKELDA_DATA_DIR"] = (root.path() / "data").string();

            std::chrono::steady_clock::time_point sent{};
            std::set<pid_t> helpers;
            const auto open = [&] {
                if (system_dialog(c.screen)) {
                    const std::vector<pid_t> now = grandchildren();
                    helpers.insert(now.begin(), now.end());
                    if (c.screen == Screen::file_chooser &&
                        std::none_of(now.begin(), now.end(), [](pid_t pid) {
                            return command_line(pid).find("--file-selection") != std::string::npos;
                        }))
                        return false;
                    if (now.empty() || (!c.window.empty() && dialog_test::visible_windows(c.window).empty())) return false;
                } else if (!fs::exists(shots / "open.bmp")) {
                    return false;
                }
                sent = std::chrono::steady_clock::now();
                return true;
            };
            const dialog_test::DisplayLock lock;  // its window takes the focus
            // Past the welcome box to the chooser, as the player would.
            std::optional<dialog_test::Driver> driver;
            if (c.screen == Screen::file_chooser) {
                driver.emplace(std::vector<dialog_test::Step>{dialog_test::press("Return")});
            }
            const RunResult run = test_support::run_child(SKELDA_NATIVE, arguments, env, std::chrono::seconds(60),
                                                          {{std::chrono::milliseconds(0), number, open}});
            const auto took = std::chrono::steady_clock::now() - sent;
            if (driver) {
                EXPECT_EQ(driver->stop(), "") << name;
            }
            ASSERT_NE(sent, std::chrono::steady_clock::time_point{})
                << name << ": the screen never opened" << shown(run);
            EXPECT_EQ(run.exit_code, 4) << name << shown(run);
            EXPECT_NE(run.out.find(c.last_line + std::string(reason) + "\n"), std::string::npos) << name << shown(run);
            EXPECT_LT(took, std::chrono::seconds(1)) << name << shown(run);
            if (c.screen == Screen::menu) {
                EXPECT_NE(run.out.find("[menu] opened"), std::string::npos) << name << shown(run);
            }
            if (c.screen == Screen::save_list) {
                EXPECT_NE(run.out.find("[ui] save list open: "), std::string::npos) << name << shown(run);
            }
            // A helper the stop ended may still be tearing down when the program has gone (seen on
            // a loaded machine: parent 1, command line already empty): the program does not wait
            // for a helper it killed. It must end soon; a dialog left running never does.
            for (const pid_t helper : helpers) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (parent_of(helper) != 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                EXPECT_EQ(parent_of(helper), 0) << name << ": a dialog stayed, " << command_line(helper) << " ("
                                                << read_file("/proc/" + std::to_string(helper) + "/stat") << ")";
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "not run:" << skipped;
}

}  // namespace
}  // namespace app_test
