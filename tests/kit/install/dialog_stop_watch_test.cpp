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

// A child that waits until a signal ends it; `deaf` ignores SIGTERM.
pid_t start_helper(bool deaf) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGTERM, deaf ? SIG_IGN : SIG_DFL);
        for (;;) ::pause();
    }
    return pid;
}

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

        const auto asked = std::chrono::steady_clock::now();
        corvane::request_stop("terminated (SIGTERM)");
        EXPECT_EQ(ended_by(helper, 1000ms), SIGTERM);
        EXPECT_EQ(ended_by(deaf, 1000ms), SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
    EXPECT_EQ(ended_by(before, 200ms), 0) << "a process from before the dialog is not the dialog's";
    ::kill(before, SIGKILL);
    EXPECT_EQ(ended_by(before, 1000ms), SIGKILL);
}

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
        while (exited_with.load() == nullptr && std::chrono::steady_clock::now() - asked < 5s)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(exited_with.load(), nullptr);
    EXPECT_STREQ(exited_with.load(), "interrupted (SIGINT)");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(DialogStop, ADialogClosedBeforeAnyStopEndsNothing) {
    const DialogStopWatch* watch = new DialogStopWatch(true);
    const pid_t helper = start_helper(false);
    ASSERT_GT(helper, 0);
    delete watch;
    corvane::request_stop("terminated (SIGTERM)");
    EXPECT_EQ(ended_by(helper, 200ms), 0);
    ::kill(helper, SIGKILL);
    EXPECT_EQ(ended_by(helper, 1000ms), SIGKILL);
}

}  // namespace
