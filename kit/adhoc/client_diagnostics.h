#pragma once
// What the ad hoc client tells the interface about itself: a copy of its state. The client
// is not built yet: it is always off line, with no group, peers or sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvard::adhoc {

struct PeerDiagnostics {
    std::string name;
    bool heard = false;
    uint64_t ms_since_heard = 0;
};

struct SocketDiagnostics {
    std::string kind;   // "PDP" for datagram sockets
    std::string state;  // "established" for a connected stream
};

struct TrafficCounters {
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
};

struct ClientDiagnostics {
    std::string server;
    // 0 off line, 1 connecting, other values on line.
    int state = 0;
    uint32_t reconnect_attempt = 0;
    std::string last_error;
    std::optional<uint64_t> online_ms;
    std::optional<double> round_trip_ms;
    std::optional<std::string> group;
    std::optional<uint64_t> rejoin_delay_ms;
    std::optional<std::string> joining;
    std::vector<PeerDiagnostics> peers;
    std::vector<SocketDiagnostics> sockets;
    uint32_t links_up = 0;
    uint32_t links_total = 0;
    TrafficCounters per_second;
    uint64_t dropped = 0;
    uint64_t timed_out = 0;
};

class Client {
public:
    static Client& get();
    ClientDiagnostics diagnostics() const;
};

}  // namespace halvard::adhoc
