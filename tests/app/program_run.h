#pragma once
// Runs the real SkeldaNative binary as a child process with a clean
// environment (no SKELDA_ or CORVANE_ variable but those a case names) and
// collects its exit code, standard output and standard error apart; and what the
// window tests share around such a run.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace app_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
using test_support::TempFolder;

using RunResult = test_support::ChildRun;

inline std::string read_file(const fs::path& path) { return test_support::read_text_file(path.string()); }

// `environment` is added over this process's own; "<unset>" removes a variable. `limit` only
// ends a run that hangs: a long run is given one that still holds on a loaded machine.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    return test_support::run_child(program, arguments, environment, limit);
}

// Both outputs of a run, for a failed check's message.
inline std::string shown(const RunResult& run) { return "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err; }

// Whether there is a display for a window (the window tests run under xvfb-run).
inline bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// A windowed run with the default shell and backend, its shots in `shots`, driven by the input
// script; `window_size` ("WxH") is the window's size when it is given.
inline std::map<std::string, std::string> window_environment(const fs::path& data, const fs::path& shots,
                                                             const std::string& script,
                                                             const std::string& window_size = "") {
    std::map<std::string, std::string> environment{{"SKELDA_DATA_DIR", data.string()},
                                                   {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                                   {"SKELDA_INPUT_SCRIPT", script},
                                                   {"SKELDA_NO_RENDER", "<unset>"},
                                                   {"SKELDA_SHELL", "<unset>"},
                                                   {"SKELDA_GE_BACKEND", "<unset>"},
                                                   {"SDL_AUDIO_DRIVER", "dummy"}};
    if (!window_size.empty()) environment["SKELDA_WINDOW_SIZE"] = window_size;
    return environment;
}

// `environment` with HOME at `home`: where the browsers open.
inline std::map<std::string, std::string> with_home(std::map<std::string, std::string> environment,
                                                    const fs::path& home) {
    environment["HOME"] = home.string();
    return environment;
}

// Under `root`: a game folder holding `executable` as EBOOT.ELF, `disc` as disc.iso when one
// is given, and ms0/; and an empty user data folder.
struct GameFolders {
    fs::path game;
    fs::path data;
};
inline GameFolders make_game_folders(const fs::path& root, const fs::path& executable, const fs::path& disc = {}) {
    GameFolders folders{root / "game", root / "data"};
    fs::create_directories(folders.game / "ms0");
    fs::create_directories(folders.data);
    fs::copy_file(executable, folders.game / "EBOOT.ELF");
    if (!disc.empty()) fs::copy_file(disc, folders.game / "disc.iso");
    return folders;
}

}  // namespace app_test
