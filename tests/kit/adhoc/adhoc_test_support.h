#pragma once
// What the ad hoc server tests share: a clock the test moves by hand, a server
// on a free loopback port pair, raw clients that speak the wire layouts from
// chosen 127.x.y.z source addresses with bounded waits, and the console caught
// in a file.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "kit/adhoc/server.h"
#include "kit/adhoc/wire.h"

namespace adhoc_test {

using namespace std::chrono_literals;
using halvard::adhoc::Mac;
namespace wire = halvard::adhoc::wire;

inline constexpr const char* kProduct = "ULUS10000";

// Standard error goes to a file of its own while this lives, and what came so far can be read
// at any time: the ad hoc console writes to the descriptor, not to std::cerr.
class ConsoleFile {
public:
    ConsoleFile() : file_(std::tmpfile()) {
        if (file_ == nullptr) return;
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~ConsoleFile() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (file_ != nullptr) std::fclose(file_);
    }
    ConsoleFile(const ConsoleFile&) = delete;
    ConsoleFile& operator=(const ConsoleFile&) = delete;

    std::string str() const {
        struct stat info {};
        if (file_ == nullptr || fstat(fileno(file_), &info) != 0) return {};
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        const ssize_t got = pread(fileno(file_), text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// Stands still until the test moves it.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return base_ + std::chrono::nanoseconds(offset_.load(std::memory_order_acquire));
    }
    void advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count(), std::memory_order_acq_rel); }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> offset_{0};
};

// A port from a high range whose pair is free, with its relay port just above.
inline uint16_t random_port() {
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(getpid()));
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 30000)(random) * 2);
}

// Waits, bounded, until the loop has run `count` more passes.
inline bool wait_passes(const halvard::adhoc::Server& server, uint64_t count = 3) {
    const uint64_t target = server.passes() + count;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.passes() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The kit's server on the manual clock, on the first free port pair found.
struct TestServer {
    ManualClock clock;
    halvard::adhoc::Server server;
    uint16_t port = 0;

    TestServer() {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            halvard::adhoc::ServerConfig config;
            config.port = random_port();
            config.clock = [this] { return clock.now(); };
            if (server.start(config)) port = config.port;
        }
        EXPECT_NE(port, 0) << "no free port pair found";
    }
    uint16_t relay_port() const { return static_cast<uint16_t>(port + 1); }
    // Moves the clock on and lets the loop see it.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        EXPECT_TRUE(wait_passes(server));
    }
    void settle() { EXPECT_TRUE(wait_passes(server)); }
};

// One raw TCP connection to the server, from `source` (an address of 127.0.0.0/8 or ::1).
class RawClient {
public:
    RawClient(uint16_t port, const std::string& source = "127.0.0.1") {
        const bool v6 = source.find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (v6) {
            sockaddr_in6 from{}, to{};
            from.sin6_family = to.sin6_family = AF_INET6;
            inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
            inet_pton(AF_INET6, "::1", &to.sin6_addr);
            to.sin6_port = htons(port);
            connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                         connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        } else {
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons(port);
            connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                         connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        }
    }
    ~RawClient() { close_now(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& other) noexcept
        : fd_(other.fd_), connected_(other.connected_), ended_(other.ended_), pending_(std::move(other.pending_)) {
        other.fd_ = -1;
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Exactly `count` bytes, or what came before the wait ran out or the connection ended.
    std::string read(std::size_t count, std::chrono::milliseconds limit = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending_.size() < count && fill(deadline)) {
        }
        const std::size_t taken = std::min(count, pending_.size());
        std::string out = pending_.substr(0, taken);
        pending_.erase(0, taken);
        return out;
    }

    // True when the server ends the connection within the wait (all it sent is dropped).
    bool closed_by_server(std::chrono::milliseconds limit = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) pending_.clear();
        return ended_;
    }

    // True when nothing arrives and the connection stays open for `span`.
    bool quiet_for(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (fill(deadline)) {
        }
        return pending_.empty() && !ended_;
    }

    // One whole server message of the matchmaking service; empty when none came in time.
    std::string read_message(std::chrono::milliseconds limit = 3000ms) {
        std::string opcode = read(1, limit);
        if (opcode.empty()) return {};
        const std::size_t size = wire::server_message_size(static_cast<uint8_t>(opcode[0]));
        if (size <= 1) return opcode;
        std::string rest = read(size - 1, limit);
        return opcode + rest;
    }

    // Everything that arrives until the connection has been quiet for `span`.
    std::string drain(std::chrono::milliseconds span = 100ms) {
        while (fill(std::chrono::steady_clock::now() + span)) {
        }
        return std::exchange(pending_, {});
    }

private:
    // One read within the deadline; false when the wait ran out or the connection ended.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || ended_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string pending_;
};

inline Mac mac_ending(uint8_t last, uint8_t fifth = 0) { return Mac{0x02, 0, 0, 0, fifth, last}; }

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string u32_bytes(uint32_t value) {
    std::string out;
    wire::append_u32(out, value);
    return out;
}

inline std::string relay_init(uint32_t kind, const Mac& local, uint16_t local_port, const Mac& remote = {},
                              uint16_t remote_port = 0) {
    return wire::relay_init(wire::RelayInit{kind, local, local_port, remote, remote_port});
}

}  // namespace adhoc_test
