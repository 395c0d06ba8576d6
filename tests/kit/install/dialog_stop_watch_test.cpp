// A stop request while a system dialog is open: the helper processes that the dialog
// started end (a helper deaf to SIGTERM by SIGKILL), the processes that were there before
// are left alone, and a dialog with no helper that still holds its thread ends through the
// stop exit.

#include "kit/install/dialog_stop_watch.h"

#include "runtime/stop_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using halvard::install::DialogStopWatch;

enum class Hearing { hears, deaf, blocked };

// A child that waits until a signal ends it; a deaf one ignores SIGTERM, a blocked one holds
// the stop signals blocked as a helper started from one of SDL's threads does.
pid_t start_helper(Hearing hearing) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGTERM, hearing == Hearing::deaf ? SIG_IGN : SIG_DFL);
        if (hearing == Hearing::blocked) {
            sigset_t stops;
            sigemptyset(&stops);
            for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stops, s);
            sigprocmask(SIG_BLOCK, &stops, nullptr);
        }
        for (;;) ::pause();
    }
    return pid;
}
pid_t start_helper(bool deaf) { return start_helper(deaf ? Hearing::deaf : Hearing::hears); }

// The signal that ended the child within the time, or 0 when it still runs.
int ended_by(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return 0;
}

bool listed(pid_t pid) {
    const std::vector<pid_t> children = halvard::install::running_children();
    return std::find(children.begin(), children.end(), pid) != children.end();
}

class DialogStop : public testing::Test {
protected:
    void TearDown() override {
        corvane::clear_stop_request();
        halvard::install::set_stop_exit(nullptr);
    }
};

TEST_F(DialogStop, AStopEndsTheHelpersTheDialogStartedAndNoOther) {
    const pid_t before = start_helper(false);
    ASSERT_GT(before, 0);
    EXPECT_TRUE(listed(before));
    {
        const DialogStopWatch watch(true);
        const pid_t helper = start_helper(false);
        const pid_t deaf = start_helper(true);
        ASSERT_GT(helper, 0);
        ASSERT_GT(deaf, 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ended_by(helper, 0ms), 0) << "no stop, no end";

        corvane::request_stop("terminated (SIGTERM)");
        EXPECT_EQ(ended_by(helper, 10s), SIGTERM);
        EXPECT_EQ(ended_by(deaf, 10s), SIGKILL);
    }
    EXPECT_EQ(ended_by(before, 200ms), 0) << "a process from before the dialog is not the dialog's";
    ::kill(before, SIGKILL);
    EXPECT_EQ(ended_by(before, 10s), SIGKILL);
}

#if defined(__linux__)
TEST_F(DialogStop, AHelperHoldingTheStopSignalsBlockedStillEndsWithoutWaitingForTheKill) {
    const DialogStopWatch watch(false);
    const pid_t helper = start_helper(Hearing::blocked);
    ASSERT_GT(helper, 0);
    // Seen by the watch: its next look takes it.
    const auto seen_by = std::chrono::steady_clock::now() + 5s;
    while (!listed(helper) && std::chrono::steady_clock::now() < seen_by) std::this_thread::sleep_for(5ms);
    corvane::request_stop("terminated (SIGTERM)");
    const int signal = ended_by(helper, 10s);
    EXPECT_NE(signal, 0);
    EXPECT_NE(signal, SIGKILL) << "ended by the kill after the grace, not by a signal it honours";
}

// A stranger that the child listing names (as a stale listing would, once an ended helper's
// number has passed to another process) is never signalled.
TEST_F(DialogStop, ANumberThatIsNoLongerAHelpersIsNeverSignalled) {
    // The stranger is a grandchild whose parent has ended: not a child of this process.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t stranger = ::fork();
        if (stranger == 0) {
            for (;;) ::pause();
        }
        (void)!::write(pipe_ends[1], &stranger, sizeof stranger);
        ::_exit(0);
    }
    pid_t stranger = 0;
    ASSERT_EQ(::read(pipe_ends[0], &stranger, sizeof stranger), static_cast<ssize_t>(sizeof stranger));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);

    std::atomic<int> looks{0};
    {
        const DialogStopWatch watch(true, [&] {
            ++looks;
            return looks.load() == 1 ? std::vector<pid_t>{} : std::vector<pid_t>{stranger};
        });
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (looks.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        corvane::request_stop("terminated (SIGTERM)");
        while (looks.load() < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_GE(looks.load(), 6);
    }
    EXPECT_EQ(::kill(stranger, 0), 0) << "the stranger was signalled";
    ::kill(stranger, SIGKILL);
}
#endif

std::atomic<const char*> exited_with{nullptr};
void record_exit(const char* reason) { exited_with = reason; }

TEST_F(DialogStop, AHeldDialogWithNoHelperEndsThroughTheStopExit) {
    exited_with = nullptr;
    halvard::install::set_stop_exit(record_exit);
    {
        // A box that leaves at once is no held box: the exit is not taken.
        const DialogStopWatch watch(false);
        corvane::request_stop("interrupted (SIGINT)");
        std::this_thread::sleep_for(800ms);
    }
    EXPECT_EQ(exited_with.load(), nullptr) << "a dialog that does not hold its thread returns by itself";
    corvane::clear_stop_request();

    const auto asked = std::chrono::steady_clock::now();
    {
        const DialogStopWatch watch(true);
        corvane::request_stop("interrupted (SIGINT)");
        // The dialog holds this thread until the process would end.
        while (exited_with.load() == nullptr && std::chrono::steady_clock::now() - asked < 20s)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(exited_with.load(), nullptr);
    EXPECT_STREQ(exited_with.load(), "interrupted (SIGINT)");
}

TEST_F(DialogStop, ADialogClosedBeforeAnyStopEndsNothing) {
    const DialogStopWatch* watch = new DialogStopWatch(true);
    const pid_t helper = start_helper(false);
    ASSERT_GT(helper, 0);
    delete watch;
    corvane::request_stop("terminated (SIGTERM)");
    EXPECT_EQ(ended_by(helper, 200ms), 0);
    ::kill(helper, SIGKILL);
    EXPECT_EQ(ended_by(helper, 10s), SIGKILL);
}

}  // namespace
