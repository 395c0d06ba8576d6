#pragma once
// A stop signal while a system dialog is open. SDL's message boxes block the thread that
// shows them, and neither they nor SDL's open-file dialog hear a signal. On Linux SDL shows
// both through a helper process of ours (zenity, or a fork of the program that draws SDL's
// own box), so a DialogStopWatch, alive while a dialog is open, ends the helpers that the
// dialog started once a stop is asked for: the dialog then returns as if closed and the
// setup ends the orderly way. A dialog that is no helper's (an alert that the process draws
// itself) and still holds its thread half a second later ends the process through the stop
// exit that the program entry set, which writes the same last line and exit code.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace halvard::install {

// The process's own child processes that are still running (none where they cannot be listed).
std::vector<pid_t> running_children();

class DialogStopWatch {
public:
    using ChildList = std::function<std::vector<pid_t>()>;

    // `holds_thread`: the dialog blocks the thread that opened it (a message box), so only
    // the stop exit can end it when it has no helper. `children` lists the running children
    // (tests give their own).
    explicit DialogStopWatch(bool holds_thread, ChildList children = running_children);
    // Ends the helpers too when a stop is pending: a wait that saw the stop itself may
    // leave before the watch did.
    ~DialogStopWatch();
    DialogStopWatch(const DialogStopWatch&) = delete;
    DialogStopWatch& operator=(const DialogStopWatch&) = delete;

private:
    // A helper as first seen. Where the system has process handles, `handle` names that
    // process and no later one that takes its number, so an ended helper's number is never
    // signalled.
    struct Helper {
        pid_t pid = 0;
        int handle = -1;
    };

    void watch();
    void look_for_helpers();
    void end_helpers();

    const bool holds_thread_;
    const ChildList children_;
    const std::vector<pid_t> children_before_;
    std::vector<Helper> helpers_;  // the watch thread's, then the destructor's after the join
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::thread thread_;
};

// Writes the stop's last lines and ends the process with the stop's exit code; must not
// return. Set once by the program entry; without one a held dialog waits for the player.
using StopExit = void (*)(const char* reason);
void set_stop_exit(StopExit exit);

}  // namespace halvard::install
