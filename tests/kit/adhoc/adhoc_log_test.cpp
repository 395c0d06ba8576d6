// The ad hoc log ring, the tracing switch and the text forms of MACs and addresses.

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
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

// A console that keeps each write apart and, while held, holds the first one until it is let go.
class HeldConsole : public std::streambuf {
public:
    explicit HeldConsole(bool hold) : let_go_(!hold) {}
    void wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
        writes_.emplace_back(text, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool let_go_;
    std::vector<std::string> writes_;
};

// Lines dropped after the last line a run queues (a writer held by a slow console while the
// queue overflows, or one line too long for the queue) are said once the writer gets to them,
// before the console's stop has waited for it: in one write, after every line printed.
TEST(AdhocLog, LinesDroppedAtTheEndOfARunAreSaidBeforeTheConsoleStops) {
    struct Case {
        const char* name;
        bool hold;  // the writer held on the first line while the rest are queued
        std::vector<std::string> lines;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 2100; ++i) many.push_back("queued " + std::to_string(i));
    const Case cases[] = {{"a full queue behind a held writer", true, many},
                          {"a line longer than the queue holds", false, {std::string(300000, 'x')}}};
    const std::regex notice(R"(\[adhoc\] ([0-9]+) console lines dropped: the console is not read\n)");
    for (const Case& c : cases) {
        HeldConsole console(c.hold);
        std::streambuf* const kept = std::cerr.rdbuf(&console);
        std::thread run([&] {
            halvard::adhoc::print_without_waiting();
            halvard::adhoc::log_always("first");
            // Held in the write of "first", or idle with nothing queued.
            if (c.hold) console.wait_until_held();
            else halvard::adhoc::flush_console(std::chrono::seconds(60));
            for (const std::string& line : c.lines) halvard::adhoc::log_always(line);
        });
        run.join();
        console.let_go();
        const bool stopped = halvard::adhoc::flush_console(std::chrono::seconds(60));
        std::cerr.rdbuf(kept);
        ASSERT_TRUE(stopped) << c.name;

        const std::vector<std::string> writes = console.writes();
        ASSERT_GE(writes.size(), 2u) << c.name;
        EXPECT_EQ(writes.front(), "[adhoc] first\n") << c.name;
        std::smatch said;
        ASSERT_TRUE(std::regex_match(writes.back(), said, notice)) << c.name << ": last write \"" << writes.back() << '"';
        // Every other write is one whole line that the run queued.
        for (std::size_t i = 1; i + 1 < writes.size(); ++i)
            EXPECT_EQ(writes[i], "[adhoc] " + c.lines[i - 1] + "\n") << c.name << ", write " << i;
        EXPECT_EQ(std::stoul(said[1]), c.lines.size() - (writes.size() - 2)) << c.name;
    }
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
