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
#include <sstream>
#include <string>
#include <utility>

#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
#define HALVARD_HAVE_PIDFD 1
#endif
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
constexpr auto kill_grace = 1000ms;

std::atomic<StopExit>& stop_exit() {
    static std::atomic<StopExit> exit{nullptr};
    return exit;
}

// The parent and state fields of /proc/<pid>/stat; false when it cannot be read.
bool read_stat(long pid, long& parent, char& state) {
#if defined(__linux__)
    // Through the one regular-file reader (the system's files read as regular ones): nothing
    // opened here can hold the stop.
    std::vector<uint8_t> bytes;
    if (!corvane::read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096, bytes)) return false;
    const std::string line(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t{'\n'}));
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return false;
    return std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2;
#else
    (void)pid, (void)parent, (void)state;
    return false;
#endif
}

// A live process that is this process's child, zombies left out.
bool is_running_child(long pid) {
    long parent = 0;
    char state = 0;
    return read_stat(pid, parent, state) && parent == ::getpid() && state != 'Z' && state != 'X';
}

#if defined(HALVARD_HAVE_PIDFD)
// Through the system calls: not every C library declares their wrappers for C++.
int open_handle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool send_signal(int handle, int signal) { return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0; }

bool handle_ended(int handle) {
    pollfd ready{handle, POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;
}

// Whether `signal` is in the hexadecimal mask of the /proc/<pid>/status line `key`.
bool status_mask_has(pid_t pid, const char* key, int signal) {
    std::vector<uint8_t> bytes;
    if (!corvane::read_regular_file("/proc/" + std::to_string(pid) + "/status", 16384, bytes)) return false;
    const std::string text(bytes.begin(), bytes.end());
    std::istringstream status(text);
    std::string line;
    const std::string wanted = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(wanted, 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + wanted.size(), nullptr, 16);
        return ((mask >> (signal - 1)) & 1) != 0;
    }
    return false;
}

// SIGTERM, unless the helper holds it blocked: one started from a thread of SDL's inherits
// that thread's blocked stop signals, and then a signal it has left at its default (which
// ends it) does what SIGTERM would. A helper that ignores or handles SIGTERM is left to it.
int ending_signal(const pid_t pid, int handle) {
    if (!status_mask_has(pid, "SigBlk", SIGTERM)) return SIGTERM;
    for (const int other : {SIGUSR1, SIGUSR2}) {
        if (status_mask_has(pid, "SigBlk", other) || status_mask_has(pid, "SigIgn", other) ||
            status_mask_has(pid, "SigCgt", other))
            continue;
        // The masks were read by number: they are that helper's only while it still runs.
        if (handle_ended(handle)) return 0;
        return other;
    }
    return SIGTERM;
}
#endif

}  // namespace

std::vector<pid_t> running_children() {
    std::vector<pid_t> children;
#if defined(__linux__)
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // A zombie has ended; only its parent's wait is missing.
        if (is_running_child(pid)) children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
#endif
    return children;
}

void set_stop_exit(StopExit exit) { stop_exit().store(exit); }

DialogStopWatch::DialogStopWatch(bool holds_thread, ChildList children)
    : holds_thread_(holds_thread),
      children_(std::move(children)),
      children_before_(children_()),
      thread_([this] { watch(); }) {}

DialogStopWatch::~DialogStopWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (corvane::stop_request() != nullptr) end_helpers();
    for (const Helper& helper : helpers_)
        if (helper.handle >= 0) ::close(helper.handle);
}

void DialogStopWatch::look_for_helpers() {
    for (const pid_t pid : children_()) {
        if (std::find(children_before_.begin(), children_before_.end(), pid) != children_before_.end()) continue;
        if (std::any_of(helpers_.begin(), helpers_.end(), [&](const Helper& h) { return h.pid == pid; })) continue;
        Helper helper{pid, -1};
#if defined(HALVARD_HAVE_PIDFD)
        helper.handle = open_handle(pid);
        if (helper.handle < 0) continue;  // ended already
        // The number may have passed to another process between the listing and the open:
        // the handle is a helper's only if that number is still a child of ours.
        if (!is_running_child(pid)) {
            ::close(helper.handle);
            continue;
        }
#endif
        helpers_.push_back(helper);
    }
}

void DialogStopWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    for (;;) {
        if (changed_.wait_for(lock, look_step, [this] { return closed_; })) return;
        // Every look takes the new helpers' handles while they surely run.
        look_for_helpers();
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
    look_for_helpers();
#if defined(HALVARD_HAVE_PIDFD)
    std::vector<const Helper*> running;
    for (const Helper& helper : helpers_) {
        if (handle_ended(helper.handle)) continue;
        const int signal = ending_signal(helper.pid, helper.handle);
        if (signal != 0 && send_signal(helper.handle, signal)) running.push_back(&helper);
    }
    const auto until = std::chrono::steady_clock::now() + term_grace;
    while (!running.empty() && std::chrono::steady_clock::now() < until) {
        std::erase_if(running, [](const Helper* helper) { return handle_ended(helper->handle); });
        if (running.empty()) return;
        std::this_thread::sleep_for(10ms);
    }
    for (const Helper* helper : running) send_signal(helper->handle, SIGKILL);
    // A killed helper is gone once the system has torn it down: wait for that, bounded, so
    // nothing of the dialog outlives the stop.
    for (const Helper* helper : running) {
        pollfd ended{helper->handle, POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kill_grace).count()));
    }
#else
    // Without process handles the numbers are checked once more just before each signal.
    std::vector<pid_t> pids;
    for (const Helper& helper : helpers_)
        if (is_running_child(helper.pid)) pids.push_back(helper.pid);
    for (const pid_t pid : pids) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + term_grace;
    while (!pids.empty() && std::chrono::steady_clock::now() < until) {
        std::erase_if(pids, [](pid_t pid) { return !is_running_child(pid); });
        if (pids.empty()) return;
        std::this_thread::sleep_for(10ms);
    }
    for (const pid_t pid : pids)
        if (is_running_child(pid)) ::kill(pid, SIGKILL);
#endif
}

}  // namespace halvard::install
