#include "runtime/stop_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A blocking open of a FIFO that no one writes to: the first SIGTERM ends the open with EINTR
// and leaves the stop request, so the program can go on to its stop.
TEST(StopRequest, AFirstSignalEndsABlockingOpen) {
    const std::filesystem::path fifo =
        std::filesystem::temp_directory_path() / ("stop-request-" + std::to_string(::getpid()));
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        corvane::install_stop_signal_handlers();
        ::alarm(10);  // a hang ends the child by SIGALRM, and the test fails
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        const bool interrupted = fd < 0 && errno == EINTR && corvane::stop_request() != nullptr &&
                                 std::strcmp(corvane::stop_request(), "terminated (SIGTERM)") == 0;
        ::_exit(interrupted ? 0 : 1);
    }
    // The signal goes once the child waits in the open (openat is system call 257 on x86-64;
    // elsewhere after a pause).
    const std::string syscall_file = "/proc/" + std::to_string(child) + "/syscall";
    int status = 0;
    bool sent = false;
    for (int attempt = 0; attempt < 200; ++attempt) {
        ::usleep(20'000);
        std::string now;
        if (FILE* file = std::fopen(syscall_file.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, file)) now = line;
            std::fclose(file);
        }
        if (!sent && (now.starts_with("257 ") || attempt == 20)) {
            ::kill(child, SIGTERM);
            sent = true;
        }
        if (::waitpid(child, &status, WNOHANG) == child) break;
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::filesystem::remove(fifo);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
