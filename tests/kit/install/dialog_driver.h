#pragma once
// Drives the setup's system dialogs on the X display with xdotool, as a
// player would: the message boxes by their title and keys, and zenity's file
// chooser by typing the path. The boxes run on the calling thread of the code
// under test, so the driver runs its steps on a thread of its own.

#include "child_programs.h"
#include "kit/settings/game_profile.h"

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dialog_test {

using namespace std::chrono_literals;

// The front end's boxes are titled with the game's title and " setup".
inline std::string setup_title_pattern() { return std::string("^") + halvard::game().title + " setup$"; }
// zenity's file chooser carries no title of its own.
inline const char* file_chooser_pattern = "^zenity$";

inline std::string xdotool_program() {
    static const std::string program = child_test::find_on_path("xdotool");
    return program;
}

// Why dialogs cannot be driven here, or empty when they can.
inline std::string why_not_drivable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "DISPLAY is not set (run the tests under xvfb-run)";
    if (child_test::find_on_path("zenity").empty()) return "zenity is not installed";
    if (xdotool_program().empty()) return "xdotool is not installed";
    return {};
}

inline std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return child_test::run_program(xdotool_program(), argv).out;
}

// The tests of one display take turns: their windows share titles, and keys
// go to the window that has the focus.
class DisplayLock {
public:
    DisplayLock() {
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        for (char& c : name) {
            if (c == ':' || c == '/' || c == '.') c = '_';
        }
        fd_ = ::open(("/tmp/skelda-dialog-tests-" + name + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DisplayLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    int fd_ = -1;
};

inline std::vector<std::string> search_windows(const char* by, const std::string& pattern) {
    std::vector<std::string> ids;
    std::stringstream lines(xdotool({"search", "--onlyvisible", by, pattern}));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

inline std::vector<std::string> visible_windows(const std::string& pattern) { return search_windows("--name", pattern); }
inline std::vector<std::string> visible_windows_of_class(const std::string& name) {
    return search_windows("--class", name);
}

inline bool visible(const std::string& id, const std::string& pattern) {
    for (const auto& other : visible_windows(pattern)) {
        if (other == id) return true;
    }
    return false;
}

// One window on the display: its id, and the process showing it (ids are
// given again to later clients, so the pair tells one box from the next).
struct Window {
    std::string id;
    std::string pid;
    bool operator==(const Window&) const = default;
};

inline std::string window_pid(const std::string& id) {
    std::string pid = xdotool({"getwindowpid", id});
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
}

// The argument after `option` on the command line of process `pid`: zenity
// is given the box's text that way.
inline std::string command_line_option(const std::string& pid, const std::string& option) {
    if (pid.empty()) return {};
    const std::string line = child_test::read_text("/proc/" + pid + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find('\0', at);
        arguments.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) return arguments[i + 1];
    }
    return {};
}

// A window of the pattern other than `previous`, or none after the time-out.
inline std::optional<Window> wait_for_window(const std::string& pattern, const std::optional<Window>& previous,
                                             std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& id : visible_windows(pattern)) {
            Window window{id, window_pid(id)};
            if (window != previous) return window;
        }
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

inline bool showing(const Window& window, const std::string& pattern) {
    for (const auto& id : visible_windows(pattern)) {
        if (id == window.id && window_pid(id) == window.pid) return true;
    }
    return false;
}

// One thing the player does.
struct Step {
    std::string window;  // the window's title pattern
    std::vector<std::string> keys;
    std::string typed = {};  // typed into the file chooser's location field before the keys
};

inline Step press(const char* key, const std::string& window = setup_title_pattern()) { return {window, {key}}; }
inline Step choose_file(const std::string& path) { return {file_chooser_pattern, {"Return"}, path}; }
inline Step cancel_file() { return {file_chooser_pattern, {"Escape"}}; }

// Performs the steps in order on its own thread; each waits for a new
// window of its pattern and repeats its keys until the window has gone.
// A step that cannot be done ends the driving: every dialog still showing
// is then closed until stop(), so the code under test cannot hang.
class Driver {
public:
    explicit Driver(std::vector<Step> steps) : thread_([this, steps = std::move(steps)] { run(steps); }) {}
    ~Driver() { stop(); }

    // Waits for the driving to end; the failed step's description, or empty.
    std::string stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
        return failure_;
    }
    // The text of each box the steps answered (zenity's --text), in order;
    // valid after stop().
    const std::vector<std::string>& texts() const { return texts_; }

private:
    void run(const std::vector<Step>& steps) {
        std::optional<Window> previous;
        for (size_t i = 0; i < steps.size() && failure_.empty(); ++i) {
            const Step& step = steps[i];
            const std::optional<Window> window = wait_for_window(step.window, previous);
            if (!window) {
                failure_ = "step " + std::to_string(i + 1) + ": no window " + step.window + " appeared";
                break;
            }
            texts_.push_back(command_line_option(window->pid, "--text"));
            if (!perform(step, *window)) failure_ = "step " + std::to_string(i + 1) + ": " + step.window + " stayed";
            previous = window;
        }
        if (failure_.empty()) return;
        std::vector<std::string> patterns{setup_title_pattern(), file_chooser_pattern};
        for (const Step& step : steps) patterns.push_back(step.window);
        do {
            for (const auto& pattern : patterns) {
                for (const auto& id : visible_windows(pattern)) xdotool({"windowkill", id});
            }
            // Whatever the title, a zenity window on this display is one of ours.
            for (const auto& id : visible_windows_of_class("zenity")) xdotool({"windowkill", id});
            std::this_thread::sleep_for(500ms);
        } while (!stopped_);
    }

    static bool perform(const Step& step, const Window& window) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::this_thread::sleep_for(attempt == 0 ? 700ms : 2s);  // let the toolkit settle into its window
            xdotool({"windowfocus", "--sync", window.id});
            if (!step.typed.empty()) {
                xdotool({"key", "ctrl+l"});
                std::this_thread::sleep_for(300ms);
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "20", step.typed});
                std::this_thread::sleep_for(300ms);
            }
            for (const auto& key : step.keys) xdotool({"key", key});
            for (int look = 0; look < 10; ++look) {
                std::this_thread::sleep_for(200ms);
                if (!showing(window, step.window)) return true;
            }
        }
        return false;
    }

    std::atomic<bool> stopped_{false};
    std::string failure_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

}  // namespace dialog_test
