// "SkeldaNative --adhoc-server" inside a network namespace made for the test,
// with its own interfaces, so the addresses it offers and its ports are the
// test's alone. The namespaces belong to the test process and end with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.h"
#include "tests/kit/adhoc/netns_support.h"
#include "tests/support/running_child.h"

namespace {

using namespace std::chrono_literals;

// A network namespace of this process's own with loopback up; it ends with the process.
class Namespace {
public:
    Namespace() { made_ = ns_.made() && ns_.command("ip link set lo up"); }
    bool made() const { return made_; }
    const std::string& path() const { return ns_.path(); }
    // An interface that is up with the given IPv4 addresses: a veth end (its peer stays down
    // and has no address), or a tun device for names a VPN would have.
    bool add_interface(const std::string& interface, std::initializer_list<const char*> addresses, bool tun = false) {
        bool ok = tun ? ns_.command("ip tuntap add " + interface + " mode tun")
                      : ns_.command("ip link add " + interface + " type veth peer name " + interface + "p");
        for (const char* address : addresses)
            ok = ok && ns_.command(std::string("ip addr add ") + address + " dev " + interface);
        return ok && ns_.command("ip link set " + interface + " up");
    }

private:
    adhoc_test::OwnNamespace ns_;
    bool made_ = false;
};

#define REQUIRE_NAMESPACE(ns)                                                                     \
    if (!(ns).made()) GTEST_SKIP() << "needs root, network namespaces and ip (iproute2) to run the server mode"

// "SkeldaNative --adhoc-server <arguments>" started inside the namespace whose file is `path`;
// its standard error goes to `err_fd` when one is given.
std::unique_ptr<test_support::RunningChild> start_mode(const std::string& path, std::vector<std::string> arguments,
                                                       int err_fd = -1) {
    arguments.insert(arguments.begin(), "--adhoc-server");
    std::unique_ptr<test_support::RunningChild> child;
    adhoc_test::in_namespace(path, [&] {
        child = std::make_unique<test_support::RunningChild>(SKELDA_NATIVE, arguments, err_fd);
    });
    return child;
}

// A console that nobody reads: a pipe filled before the program starts but for a little room
// for its first lines, which the program's own lines then fill.
class UnreadConsole {
public:
    UnreadConsole() {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        const std::string chunk(4096, '.');
        for (ssize_t put; (put = write(fds_[1], chunk.data(), chunk.size())) > 0;) capacity_ += static_cast<int>(put);
        // The program gets a console that blocks, as a pipe's normally does.
        fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) & ~O_NONBLOCK);
        char room[8192];
        made_ = capacity_ > 0 && read(fds_[0], room, sizeof room) == static_cast<ssize_t>(sizeof room);
    }
    ~UnreadConsole() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    UnreadConsole(const UnreadConsole&) = delete;
    UnreadConsole& operator=(const UnreadConsole&) = delete;

    bool made() const { return made_; }
    // The end the program writes to; the test lets go of its copy once the program has it.
    int writer() const { return fds_[1]; }
    void let_go_of_writer() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    // True when no further write of a few kilobytes would fit.
    bool full() const {
        int held = 0;
        return ioctl(fds_[0], FIONREAD, &held) == 0 && held > capacity_ - 4096 - 256;
    }

private:
    int fds_[2] = {-1, -1};
    int capacity_ = 0;
    bool made_ = false;
};

// Whether the process still catches `signal` (Linux's account of the process's handlers).
std::optional<bool> catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return std::nullopt;
}

TEST(AdhocServerMode, OffersItsAddressesAndStopsOnSigterm) {
    Namespace ns;
    REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.add_interface("d0", {"10.1.2.3/24"}));
    ASSERT_TRUE(ns.add_interface("e0", {"169.254.3.4/16"}));
    ASSERT_TRUE(ns.add_interface("utun0", {"100.64.1.2/24"}, true));
    ASSERT_TRUE(ns.add_interface("e1", {"172.31.0.5/24", "172.32.0.5/24"}));
    const auto server = start_mode(ns.path(), {"27400"});
    ASSERT_TRUE(server && server->started());
    ASSERT_TRUE(server->wait_for_output("Ctrl+C stops it.\n", 10s)) << server->out() << server->err();
    const std::string out = server->out();
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first.rfind("Ad hoc server on TCP 27400 and 27401, announced on the local network as \"", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 3), "\".\n");
    EXPECT_EQ(out.substr(first.size()),
              "Players join with one of:\n"
              "  10.1.2.3:27400   (Local network, d0)\n"
              "  100.64.1.2:27400   (Tailscale, utun0)\n"
              "  172.31.0.5:27400   (Local network, e1)\n"
              "  172.32.0.5:27400   (Internet, e1)\n"
              "  169.254.3.4:27400   (Link-local, e0)\n"
              "Ctrl+C stops it.\n");

    // A second server on the same port cannot start.
    app_test::RunResult taken;
    ASSERT_TRUE(adhoc_test::in_namespace(
        ns.path(), [&] { taken = app_test::run_program(SKELDA_NATIVE, {"--adhoc-server", "27400"}, {}); }));
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_NE(taken.err.find("Cannot start the ad hoc server: TCP port 27400 is in use by another program\n"),
              std::string::npos)
        << taken.err;

    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait(10s), 0);
    const std::string err = server->err();
    EXPECT_NE(err.find("[adhoc-server] listening on TCP 27400 (matchmaking) and 27401 (relay)\n"), std::string::npos);
    EXPECT_EQ(err.substr(err.size() - std::string("[adhoc-server] stopped; everyone was disconnected\n").size()),
              "[adhoc-server] stopped; everyone was disconnected\n");
}

// With tracing on, every connection that sends a byte of no opcode is one console line: the
// server's console fills and its writer is held in the middle of a line. A stop then still
// ends the process within two seconds, and a second signal ends it at once.
TEST(AdhocServerMode, AStopEndsItWhileItsConsoleIsNotRead) {
    Namespace ns;
    REQUIRE_NAMESPACE(ns);
    for (const bool second_signal : {false, true}) {
        SCOPED_TRACE(second_signal ? "a second SIGTERM while it stops" : "one SIGTERM");
        UnreadConsole console;
        ASSERT_TRUE(console.made());
        const char* kept = std::getenv("SKELDA_TRACE_ADHOC");
        const std::string kept_value = kept != nullptr ? kept : "";
        setenv("SKELDA_TRACE_ADHOC", "1", 1);
        const auto server = start_mode(ns.path(), {"27400"}, console.writer());
        if (kept != nullptr) setenv("SKELDA_TRACE_ADHOC", kept_value.c_str(), 1);
        else unsetenv("SKELDA_TRACE_ADHOC");
        console.let_go_of_writer();
        ASSERT_TRUE(server && server->wait_for_output("Ctrl+C stops it.\n", 10s)) << (server ? server->out() : "");

        int sent = 0, after_full = 0;
        ASSERT_TRUE(adhoc_test::in_namespace(ns.path(), [&] {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(27400);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The server closes each one once it has logged its line. Lines beyond the full
            // console keep its writer waiting with more behind it.
            for (; sent < 3000 && after_full < 100; ++sent) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(fd, "\xff", 1, MSG_NOSIGNAL) == 1) {
                    char byte;
                    for (pollfd entry{fd, POLLIN, 0}; poll(&entry, 1, 2000) > 0 && recv(fd, &byte, 1, 0) > 0;) {
                    }
                }
                close(fd);
                if (after_full > 0 || (sent % 20 == 19 && console.full())) ++after_full;
            }
        }));
        ASSERT_TRUE(console.full()) << sent << " bad connections did not fill the console";

        server->send_signal(SIGTERM);
        if (!second_signal) {
            EXPECT_EQ(server->wait(2s), 0) << "still running 2 s after SIGTERM";
            continue;
        }
        // Once the first signal is taken, the next one is no longer caught: it ends the process
        // while the process still waits for its console.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (catches(server->pid(), SIGTERM) == std::optional<bool>(true) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(catches(server->pid(), SIGTERM), std::optional<bool>(false));
        server->send_signal(SIGTERM);
        EXPECT_EQ(server->wait(2s), 128 + SIGTERM);
    }
}

TEST(AdhocServerMode, TheDefaultPortIsNotWrittenOutAndFurtherArgumentsAreIgnored) {
    Namespace ns;
    REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.add_interface("d0", {"10.1.2.3/24"}));
    {
        const auto server = start_mode(ns.path(), {"27312"});
        ASSERT_TRUE(server && server->wait_for_output("Ctrl+C stops it.\n", 10s)) << (server ? server->err() : "");
        EXPECT_NE(server->out().find("\n  10.1.2.3   (Local network, d0)\n"), std::string::npos) << server->out();
        server->send_signal(SIGINT);
        EXPECT_EQ(server->wait(10s), 0);
    }
    const auto server = start_mode(ns.path(), {"1024", "extra"});
    ASSERT_TRUE(server && server->wait_for_output("Ctrl+C stops it.\n", 10s)) << (server ? server->err() : "");
    EXPECT_NE(server->out().find("\n  10.1.2.3:1024   (Local network, d0)\n"), std::string::npos) << server->out();
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait(10s), 0);
}

// The announcement of the server mode reaches a listener in a second namespace across a
// veth pair.
TEST(AdhocServerMode, IsHeardFromASecondNamespace) {
    adhoc_test::NamespacePair pair("skelda-mode", 80);
    REQUIRE_NAMESPACES(pair);
    const auto server = start_mode(pair.a(), {"27400"});
    ASSERT_TRUE(server && server->wait_for_output("Ctrl+C stops it.\n", 10s)) << (server ? server->err() : "");
    std::string heard;
    std::string from;
    ASSERT_TRUE(adhoc_test::in_namespace(pair.b(), [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(27314);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            char buffer[512];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (got != 58) continue;
            heard.assign(buffer, 58);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            from = text;
        }
        close(fd);
    }));
    ASSERT_EQ(heard.size(), 58u);
    EXPECT_EQ(heard.substr(0, 6), std::string("QJAH\x01\x01", 6));
    EXPECT_EQ(heard.substr(6, 6), std::string("\x08\x6b\x09\x6b\x00\x00", 6));  // 27400, 27401, no players
    EXPECT_EQ(heard.substr(16, 10), std::string("ZKXQ40271\0", 10));
    EXPECT_NE(heard[26], '\0');
    EXPECT_EQ(from, pair.address_a());
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait(10s), 0);
}

// Whatever a killed test process had made, namespaces, their interfaces and a server started in
// one, nothing of it stays: no process, descriptor or mount refers to the namespaces afterwards.
TEST(AdhocServerMode, ItsNamespacesEndWithAKilledTestProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(pipe_fds[0]);
        adhoc_test::NamespacePair pair("killed", 82);
        const auto server = pair.made() ? start_mode(pair.a(), {"27400"}) : nullptr;
        struct stat a{}, b{};
        std::string line = "none\n";
        if (server && server->wait_for_output("Ctrl+C stops it.\n", 10s) && stat(pair.a().c_str(), &a) == 0 &&
            stat(pair.b().c_str(), &b) == 0)
            line = "net:[" + std::to_string(a.st_ino) + "] net:[" + std::to_string(b.st_ino) + "] " +
                   std::to_string(server->pid()) + "\n";
        (void)!write(pipe_fds[1], line.data(), line.size());
        pause();
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string words;
    char buffer[128];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        words.append(buffer, static_cast<size_t>(got));
        if (words.back() == '\n') break;
    }
    close(pipe_fds[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    std::istringstream fields(words);
    std::string a, b;
    pid_t server = 0;
    fields >> a >> b >> server;
    ASSERT_NE(server, 0) << words;
    // The server, orphaned, is stopped as the test runner stops what a killed test left running.
    kill(server, SIGTERM);
    for (int i = 0; i < 500 && kill(server, 0) == 0; ++i) std::this_thread::sleep_for(10ms);

    std::set<std::string> holders;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::filesystem::path> links = {process.path() / "ns" / "net"};
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error))
            links.push_back(fd.path());
        for (const auto& link : links) {
            const std::string target = std::filesystem::read_symlink(link, error).string();
            if (!error && (target == a || target == b)) holders.insert(link.string());
        }
        std::ifstream mounts(process.path() / "mountinfo");
        for (std::string mount; std::getline(mounts, mount);)
            if (mount.find(a) != std::string::npos || mount.find(b) != std::string::npos)
                holders.insert("mount " + mount);
    }
    EXPECT_THAT(holders, testing::IsEmpty());
}

}  // namespace
