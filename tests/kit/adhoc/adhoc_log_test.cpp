// The ad hoc log ring, the tracing switch and the text forms of MACs and addresses.

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/net_address.h"

extern char** environ;

namespace {

using halvard::adhoc::Client;
namespace net = halvard::adhoc::net;

net::Address ipv6_address(const char* text, uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

net::Address ipv4_address(const char* text, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

TEST(AdhocLog, TheRingKeepsTheNewest6000LinesPrintedOrNot) {
    for (int i = 0; i < 6001; ++i) Client::log("ring line " + std::to_string(i), false);
    const auto lines = Client::recent_lines();
    ASSERT_EQ(lines.size(), 6000u);
    EXPECT_NE(lines.front().find(" ring line 1"), std::string::npos);
    EXPECT_EQ(lines.front().substr(lines.front().size() - 12), " ring line 1");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 15), " ring line 6000");
    // "HH:MM:SS.mmm " before the text.
    ASSERT_GE(lines.back().size(), 13u);
    EXPECT_EQ(lines.back()[2], ':');
    EXPECT_EQ(lines.back()[5], ':');
    EXPECT_EQ(lines.back()[8], '.');
    EXPECT_EQ(lines.back()[12], ' ');
}

TEST(AdhocLog, OnlyLinesThatAskArePrintedWhileTracingIsOff) {
    if (std::getenv("SKELDA_TRACE_ADHOC") != nullptr) GTEST_SKIP() << "runs where the tracing variable is unset";
    testing::internal::CaptureStderr();
    Client::log("[adhoc-net] quiet line", false);
    halvard::adhoc::log_trace("traced line");
    halvard::adhoc::log_always("loud line");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[adhoc] loud line\n");
    const auto lines = Client::recent_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[lines.size() - 3].find("[adhoc-net] quiet line"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("[adhoc-net] traced line"), std::string::npos);
}

TEST(AdhocLog, SetTracingSaysSoAndPrintsTracedLines) {
    testing::internal::CaptureStderr();
    const bool before = Client::tracing();
    Client::set_tracing(true);
    Client::log("[adhoc-net] now printed", false);
    Client::set_tracing(before);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[adhoc] tracing on\n[adhoc-net] now printed\n[adhoc] tracing ") +
                       (before ? "on" : "off") + "\n");
}

// Lines printed through the writer's queue and directly, from several threads at once, each
// reach the console whole: no line is cut by another or loses its line feed.
TEST(AdhocLog, QueuedAndDirectLinesFromManyThreadsStayWhole) {
    constexpr int threads_count = 4, per_thread = 2500;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([t] {
            const bool queued = t % 2 == 0;
            if (queued) halvard::adhoc::print_without_waiting();
            for (int i = 0; i < per_thread; ++i) {
                halvard::adhoc::log_always(std::string(queued ? "queued " : "direct ") + std::to_string(t) + " " +
                                           std::to_string(i));
                // Well within the queue's bound, so that no line is dropped.
                if (queued && i % 500 == 499) halvard::adhoc::flush_console(std::chrono::seconds(60));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const bool flushed = halvard::adhoc::flush_console(std::chrono::seconds(60));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(flushed);

    const std::regex whole(R"(\[adhoc\] (queued|direct) ([0-3]) ([0-9]+))");
    std::vector<std::vector<int>> seen(threads_count, std::vector<int>(per_thread, 0));
    int broken = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line) && broken < 5;) {
        std::smatch m;
        if (std::regex_match(line, m, whole)) {
            ++seen[std::stoi(m[2])][std::stoi(m[3])];
        } else if (line.empty() || line.find("queued ") != std::string::npos || line.find("direct ") != std::string::npos) {
            ++broken;
            ADD_FAILURE() << "broken line: \"" << line << "\"";
        }
    }
    ASSERT_EQ(broken, 0);
    int wrong = 0;
    for (int t = 0; t < threads_count; ++t) {
        for (int i = 0; i < per_thread && wrong < 5; ++i) {
            if (seen[t][i] == 1) continue;
            ++wrong;
            ADD_FAILURE() << "line " << t << " " << i << " came " << seen[t][i] << " times";
        }
    }
}

// The process's standard error on a pipe of the test's while it lives: the console that the
// ad hoc lines go to. Filled, it holds the console's writer until the test reads it.
class PipedConsole {
public:
    PipedConsole() {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
        close(fds_[1]);
    }
    ~PipedConsole() { finish(); }
    PipedConsole(const PipedConsole&) = delete;
    PipedConsole& operator=(const PipedConsole&) = delete;

    bool made() const { return saved_ >= 0; }
    // Fills the pipe, then frees `room` bytes of it again.
    void fill(std::size_t room = 0) {
        const int flags = fcntl(STDERR_FILENO, F_GETFL);
        fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, '.');
        for (ssize_t put; (put = write(STDERR_FILENO, chunk.data(), chunk.size())) > 0;) filler_ += static_cast<std::size_t>(put);
        fcntl(STDERR_FILENO, F_SETFL, flags);
        std::string freed(room, '\0');
        if (room > 0 && read(fds_[0], freed.data(), room) == static_cast<ssize_t>(room)) filler_ -= room;
    }
    // From now on the pipe is read as fast as the writer writes.
    void read_on() {
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = read(fds_[0], buffer, sizeof buffer)) > 0;) heard_.append(buffer, static_cast<std::size_t>(got));
        });
    }
    // Puts standard error back and answers what came through the pipe after the filler.
    std::string finish() {
        if (saved_ < 0) return {};
        dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reading ends
        close(saved_);
        saved_ = -1;
        read_on();
        reader_.join();
        close(fds_[0]);
        return heard_.size() >= filler_ ? heard_.substr(filler_) : std::string();
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::size_t filler_ = 0;
    std::string heard_;
    std::thread reader_;
};

const std::regex drop_notice(R"(\[adhoc\] ([0-9]+) console lines dropped: the console is not read\n)");

// Lines dropped after the last line a run queues (a writer held by a full console while the
// queue overflows, or one line too long for the queue) are said once the writer gets to them,
// before the console's flush has waited for it: after every line printed.
TEST(AdhocLog, LinesDroppedAtTheEndOfARunAreSaidBeforeTheConsoleStops) {
    struct Case {
        const char* name;
        bool hold;  // the console full while the lines are queued
        std::vector<std::string> lines;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("queued " + std::to_string(i));
    const Case cases[] = {{"a full queue behind a held writer", true, many},
                          {"a line longer than the queue holds", false, {std::string(300000, 'x')}}};
    for (const Case& c : cases) {
        PipedConsole console;
        ASSERT_TRUE(console.made());
        if (c.hold) console.fill();
        std::thread run([&] {
            halvard::adhoc::print_without_waiting();
            halvard::adhoc::log_always("first");
            // Idle with nothing queued before the long line.
            if (!c.hold) halvard::adhoc::flush_console(std::chrono::seconds(60));
            for (const std::string& line : c.lines) halvard::adhoc::log_always(line);
        });
        run.join();
        console.read_on();
        const bool stopped = halvard::adhoc::flush_console(std::chrono::seconds(60));
        const std::string heard = console.finish();
        ASSERT_TRUE(stopped) << c.name;

        std::vector<std::string> lines;
        std::istringstream split(heard);
        for (std::string line; std::getline(split, line);) lines.push_back(line + "\n");
        ASSERT_GE(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines.front(), "[adhoc] first\n") << c.name;
        std::smatch said;
        ASSERT_TRUE(std::regex_match(lines.back(), said, drop_notice)) << c.name << ": last line \"" << lines.back() << '"';
        // Every other line is one whole line that the run queued, in order.
        for (std::size_t i = 1; i + 1 < lines.size(); ++i)
            ASSERT_EQ(lines[i], "[adhoc] " + c.lines[i - 1] + "\n") << c.name << ", line " << i;
        EXPECT_EQ(std::stoul(said[1]), c.lines.size() - (lines.size() - 2)) << c.name;
    }
}

// The console's finish gives up in time on lines that a full console holds back, a line half
// written among them, and the writer says how many once the console takes it again: every
// line is either heard whole or counted in the notice.
TEST(AdhocConsole, TheFinishGivesUpOnWhatAFullConsoleHoldsAndSaysHowMany) {
    struct Case {
        const char* name;
        std::size_t room;  // what the full console takes before it holds the writer
        std::vector<std::string> lines;
    };
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back("held " + std::to_string(i));
    const Case cases[] = {{"nothing fits", 0, hundred}, {"a line cut", 4096, {std::string(6000, 'x')}}};
    for (const Case& c : cases) {
        PipedConsole console;
        ASSERT_TRUE(console.made());
        console.fill(c.room);
        std::thread run([&] {
            halvard::adhoc::print_without_waiting();
            for (const std::string& line : c.lines) halvard::adhoc::log_always(line);
        });
        run.join();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(halvard::adhoc::finish_console(std::chrono::milliseconds(1000))) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << c.name;
        console.read_on();
        const bool said = halvard::adhoc::flush_console(std::chrono::seconds(60));
        const std::string heard = console.finish();
        ASSERT_TRUE(said) << c.name;

        // The lines heard whole, then the part of the next one that was written, then the notice.
        const std::size_t notice_at = heard.rfind("[adhoc] ", heard.size() - 1);
        std::smatch notice;
        const std::string last = notice_at == std::string::npos ? heard : heard.substr(notice_at);
        ASSERT_TRUE(std::regex_match(last, notice, drop_notice)) << c.name << ": \"" << last.substr(0, 200) << '"';
        const std::size_t dropped = std::stoul(notice[1]);
        ASSERT_LE(dropped, c.lines.size()) << c.name;
        std::string whole;
        for (std::size_t i = 0; i + dropped < c.lines.size(); ++i) whole += "[adhoc] " + c.lines[i] + "\n";
        const std::string before = heard.substr(0, notice_at);
        ASSERT_EQ(before.substr(0, whole.size()), whole) << c.name;
        const std::string cut = before.substr(whole.size());
        if (!cut.empty()) {
            const std::string next = "[adhoc] " + c.lines[c.lines.size() - dropped];
            EXPECT_TRUE(cut.size() < next.size() + 1 && cut.back() == '\n' && next.rfind(cut.substr(0, cut.size() - 1), 0) == 0)
                << c.name << ": a cut line of " << cut.size() << " bytes";
        }
        if (c.room > 0) {
            EXPECT_EQ(cut.size(), c.room + 1) << c.name << ": what the console took, and the notice's line feed";
        }
    }
}

// A program whose threads flood the console's queue while nobody reads its console, and whose
// main then returns, ends within two seconds; what reached the console is whole lines.
TEST(AdhocConsole, AFloodAtTheExitOfAProgramOverAConsoleNobodyReadsEndsItInTime) {
    int console[2], said[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, said[1], 1);
    posix_spawn_file_actions_adddup2(&actions, console[1], 2);
    std::string program = ADHOC_CONSOLE_FLOOD;
    char* argv[] = {program.data(), nullptr};
    pid_t child = -1;
    const bool spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(console[1]);
    close(said[1]);
    ASSERT_TRUE(spawned);

    // The two seconds count from the end of the flood, which a slow machine takes its time over.
    std::string flooded;
    char byte;
    for (pollfd entry{said[0], POLLIN, 0}; flooded.find('\n') == std::string::npos && poll(&entry, 1, 60000) > 0 &&
                                           read(said[0], &byte, 1) == 1;)
        flooded.push_back(byte);
    close(said[0]);
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(ended = waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::string heard;
    char buffer[65536];
    for (ssize_t got; (got = read(console[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<std::size_t>(got));
    close(console[0]);
    EXPECT_EQ(flooded, "flooded\n");
    ASSERT_TRUE(ended) << "still running 2 s after its threads were done";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The console held some lines, and maybe a notice of dropped ones; only the last may have
    // been cut.
    const std::regex line(R"(\[adhoc\] (flood [0-3] [0-9]+|[0-9]+ console lines dropped: the console is not read))");
    std::istringstream lines(heard.substr(0, heard.rfind('\n') + 1));
    int whole = 0;
    for (std::string text; std::getline(lines, text);) {
        EXPECT_TRUE(std::regex_match(text, line)) << "line " << whole << ": \"" << text << '"';
        if (!std::regex_match(text, line)) break;
        ++whole;
    }
    EXPECT_GT(whole, 100);
}

// The switch is read once per process: these run in processes of their own (see CMakeLists.txt).
TEST(AdhocTraceEnv, TheVariableDecidesTheSwitch) {
    const char* expect = std::getenv("ADHOC_TEST_EXPECT_TRACING");
    if (expect == nullptr) GTEST_SKIP() << "runs in its own process with ADHOC_TEST_EXPECT_TRACING";
    EXPECT_EQ(Client::tracing(), std::string(expect) == "on");
}

TEST(AdhocText, MacsAndAddresses) {
    EXPECT_EQ(halvard::adhoc::format_mac({0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "00:1b:2c:3d:4e:5f");
    const net::Address mapped = ipv6_address("::ffff:192.168.1.20", 27312);
    EXPECT_EQ(mapped.ipv4(), 0xC0A80114u);
    EXPECT_EQ(net::host_text(mapped), "192.168.1.20");
    EXPECT_EQ(net::address_text(mapped), "192.168.1.20:27312");
    const net::Address v6 = ipv6_address("2001:db8::1", 27312);
    EXPECT_EQ(v6.ipv4(), 0u);
    EXPECT_EQ(net::host_text(v6), "2001:db8::1");
    EXPECT_EQ(net::address_text(v6), "[2001:db8::1]:27312");
    // A mapped address whose IPv4 part is 0 is shown as IPv6.
    EXPECT_EQ(net::address_text(ipv6_address("::ffff:0.0.0.0", 5)), "[::ffff:0.0.0.0]:5");
    EXPECT_EQ(net::address_text(ipv4_address("10.0.0.7", 80)), "10.0.0.7:80");
    EXPECT_EQ(net::host_text(net::Address{}), "?");
    EXPECT_EQ(net::address_text(net::Address{}), "?:0");
}

TEST(AdhocText, PeerTextIsMadeSafeForOneLine) {
    EXPECT_EQ(halvard::adhoc::log_safe("a\nb\x1b[2J"), "a?b?[2J");
    EXPECT_EQ(halvard::adhoc::log_safe(std::string("x\0y\x7f\x80z", 6)), "x?y??z");
    // C1 controls as UTF-8 (CSI is U+009B) and as lone bytes go; other characters stay whole.
    EXPECT_EQ(halvard::adhoc::log_safe("a\xc2\x9b" "2Jb\xc2\x85"), "a??2Jb??");
    EXPECT_EQ(halvard::adhoc::log_safe("\x9b" "31m"), "?31m");
    EXPECT_EQ(halvard::adhoc::log_safe("caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xf0\x9f\x8e\xae"),
              "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xf0\x9f\x8e\xae");
    EXPECT_EQ(halvard::adhoc::log_safe("\xe2\x82"), "\xe2?");  // cut short: its bytes stand alone
}

}  // namespace
