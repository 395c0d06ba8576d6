// The server program with its console on a pipe that nobody reads, then on a
// pipe whose reader has gone: it must keep answering its players, say how many
// lines it could not print, and live on.

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "adhoc_test_support.h"

extern char** environ;

namespace adhoc_test {
namespace {

struct ConsoleChild {
    pid_t pid = -1;
    int out = -1;  // the child's standard output: "ready"
    int err = -1;  // the child's standard error: the console

    bool start(uint16_t port) {
        int out_pipe[2], err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
        if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        // Tracing prints every line, so the console fills within a few hundred players.
        std::vector<std::string> env_text{"SKELDA_TRACE_ADHOC=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("SKELDA_TRACE_ADHOC=")) continue;
            env_text.emplace_back(*e);
        }
        std::vector<char*> env;
        for (std::string& text : env_text) env.push_back(text.data());
        env.push_back(nullptr);
        std::string program = ADHOC_TEST_SERVER, port_text = std::to_string(port), console = "console";
        char* argv[] = {program.data(), port_text.data(), console.data(), nullptr};
        const bool spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(err_pipe[1]);
        out = out_pipe[0];
        err = err_pipe[0];
        if (!spawned) pid = -1;
        return spawned;
    }
    // The first line of standard output, within the wait.
    std::string first_line(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{out, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(out, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // Ends it with SIGTERM; its exit status, or -1 when it did not end in time.
    int stop(std::chrono::milliseconds limit) {
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~ConsoleChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
};

// A player comes, joins, scans and goes; true when its scan was answered in time.
bool visit(uint16_t port, int k) {
    RawClient player(port, "127.0.11." + std::to_string(1 + k % 200));
    if (!player.connected()) return false;
    const std::string name = "visitor" + std::to_string(k) + std::string(100, 'v');
    player.send(wire::login(mac_ending(static_cast<uint8_t>(k), static_cast<uint8_t>(0x80 | k >> 8)), name, kProduct) +
                wire::join_group("G" + std::to_string(k)) + wire::scan());
    for (int messages = 0; messages < 64; ++messages) {
        const std::string message = player.read_message(3000ms);
        if (message.empty()) return false;
        if (message[0] == wire::kScanDone) return true;
    }
    return false;
}

TEST(AdhocServerConsole, AServerWhoseConsoleIsNotReadKeepsAnswering) {
    ConsoleChild child;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        ConsoleChild candidate;
        const uint16_t tried = random_port();
        ASSERT_TRUE(candidate.start(tried));
        if (candidate.first_line(10s) == "ready\n") {
            std::swap(child.pid, candidate.pid);
            std::swap(child.out, candidate.out);
            std::swap(child.err, candidate.err);
            port = tried;
        } else {
            candidate.stop(5s);
        }
    }
    ASSERT_NE(port, 0);
    // Each visit prints about 600 bytes; a pipe holds 64 KiB.
    int k = 0;
    for (; k < 1200; ++k) ASSERT_TRUE(visit(port, k)) << "visit " << k << " was not answered";

    // A reader that comes back hears how much it missed.
    std::string heard;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (heard.find("console lines dropped: the console is not read") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        for (pollfd entry{child.err, POLLIN, 0}; poll(&entry, 1, 50) > 0;) {
            const ssize_t got = read(child.err, buffer, sizeof buffer);
            if (got <= 0) break;
            heard.append(buffer, static_cast<std::size_t>(got));
            if (heard.size() > (8u << 20)) heard.erase(0, heard.size() - (1u << 20));
        }
        ASSERT_TRUE(visit(port, k++));
    }
    EXPECT_NE(heard.find("console lines dropped: the console is not read"), std::string::npos) << heard.size() << " bytes heard";

    // The reader goes away for good.
    close(child.err);
    child.err = -1;
    for (int more = 0; more < 200; ++more) ASSERT_TRUE(visit(port, k++)) << "after the reader left";
    EXPECT_TRUE(child.alive());
    EXPECT_EQ(child.stop(10s), 0);
}

}  // namespace
}  // namespace adhoc_test
