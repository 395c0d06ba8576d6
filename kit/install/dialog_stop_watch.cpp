#include "kit/install/dialog_stop_watch.h"

#include "runtime/read_regular_file.h"
#include "runtime/stop_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <optional>
#include <string>

#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#endif

namespace halvard::install {
namespace {

using namespace std::chrono_literals;

// How often the watch looks at the stop request, how long a helper has for SIGTERM before
// SIGKILL (a fork of the program keeps its stop handler, and a first SIGTERM only sets its
// own request), and how long a held dialog has to return before the stop exit.
constexpr auto look_step = 20ms;
constexpr auto term_grace = 200ms;
constexpr auto return_grace = 500ms;

std::atomic<StopExit>& stop_exit() {
    static std::atomic<StopExit> exit{nullptr};
    return exit;
}

std::vector<pid_t> new_children(const std::vector<pid_t>& before) {
    std::vector<pid_t> children = running_children();
    std::erase_if(children, [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
    return children;
}

}  // namespace

std::vector<pid_t> running_children() {
    std::vector<pid_t> children;
#if defined(__linux__)
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // Through the one regular-file reader (the system's files read as regular ones): nothing
        // opened here can hold the stop.
        std::vector<uint8_t> bytes;
        if (!corvane::read_regular_file(std::string("/proc/") + entry->d_name + "/stat", 4096, bytes)) continue;
        const std::string line(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t{'\n'}));
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        // A zombie has ended; only its parent's wait is missing.
        if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && parent == self &&
            state != 'Z' && state != 'X')
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
#endif
    return children;
}

void set_stop_exit(StopExit exit) { stop_exit().store(exit); }

DialogStopWatch::DialogStopWatch(bool holds_thread)
    : holds_thread_(holds_thread), children_before_(running_children()), thread_([this] { watch(); }) {}

DialogStopWatch::~DialogStopWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (corvane::stop_request() != nullptr) end_helpers();
}

void DialogStopWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    for (;;) {
        if (changed_.wait_for(lock, look_step, [this] { return closed_; })) return;
        const char* reason = corvane::stop_request();
        if (reason == nullptr) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!stopped_at) stopped_at = now;
        // At every look: SDL may start its helper just after the stop came.
        lock.unlock();
        end_helpers();
        lock.lock();
        if (!holds_thread_) return;
        if (now - *stopped_at < return_grace) continue;
        const StopExit exit = stop_exit().load();
        if (exit == nullptr) return;
        lock.unlock();
        exit(reason);
        return;
    }
}

void DialogStopWatch::end_helpers() {
    std::vector<pid_t> helpers = new_children(children_before_);
    if (helpers.empty()) return;
    for (const pid_t pid : helpers) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + term_grace;
    while (std::chrono::steady_clock::now() < until) {
        const std::vector<pid_t> running = running_children();
        std::erase_if(helpers,
                      [&](pid_t pid) { return std::find(running.begin(), running.end(), pid) == running.end(); });
        if (helpers.empty()) return;
        std::this_thread::sleep_for(10ms);
    }
    for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
}

}  // namespace halvard::install
