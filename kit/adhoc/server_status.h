#pragma once
// What the built-in ad hoc server is started with and what it publishes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/adhoc/net_address.h"

namespace halvard::adhoc {

inline constexpr uint16_t kDefaultServerPort = 27312;

// The relay listens one port above matchmaking, or on 27313 when matchmaking has 65535.
constexpr uint16_t relay_port_of(uint16_t port) {
    return port == 65535 ? static_cast<uint16_t>(27313) : static_cast<uint16_t>(port + 1);
}

struct ServerConfig {
    uint16_t port = kDefaultServerPort;
    // The matchmaking lines also go to standard error.
    bool log_to_console = false;
    // The server's steady clock; empty: std::chrono::steady_clock. Tests set their own so
    // that they move time on instead of sleeping out the time-outs.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

struct ServerPlayer {
    std::string name;  // from LOGIN, or the MAC's text when that was empty
    Mac mac{};
    std::string address;  // host_text of the player's address
    std::string product;
    std::optional<std::string> group;
    int64_t connected_ms = 0;
};

struct ServerStatus {
    bool running = false;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    std::string error;  // why the last start failed
    int64_t uptime_ms = 0;
    std::vector<ServerPlayer> players;
    int64_t connections = 0;
    int64_t groups = 0;
    int64_t relay_connections = 0;
    int64_t streams = 0;
    int64_t relayed_packets = 0;
    int64_t relayed_bytes = 0;
    int64_t dropped_datagrams = 0;
};

}  // namespace halvard::adhoc
