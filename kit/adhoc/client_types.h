/*
 * Plain records, with no behaviour beyond defaulted equality, that carry the client's state
 * outwards by value. A Datagram is filled by the relay reader, queued on its socket and handed to
 * the guest, while PtpInfo is a snapshot of one stream link. Times use the steady clock, so ages
 * and retry moments do not jump when the wall clock is set.
 */
#pragma once
// The records the ad hoc client hands to the HLE and the interface: who the
// player is, groups, peers, events, received datagrams, stream information and
// the diagnostics snapshot.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/adhoc/net_address.h"

namespace halvard::adhoc {

using ClientClock = std::chrono::steady_clock;
using ClientTime = ClientClock::time_point;

struct Identity {
    std::string server;  // as the player typed it; empty: offline
    std::string name;
    Mac mac{};
    std::string product;
    bool operator==(const Identity&) const = default;
};

struct GroupInfo {
    std::string name;
    Mac bssid{};
    bool operator==(const GroupInfo&) const = default;
};

struct Peer {
    Mac mac{};
    std::string name;
    uint64_t joined_ms = 0;
};

enum ClientEvent : int32_t { connected = 0, disconnected = 1, scan_complete = 2, error = 3 };

// The mac and port are the sender's, and the size of data is the datagram's length, which may be
// 0.
struct Datagram {
    Mac mac{};
    uint16_t port = 0;
    std::string data;
};

struct PtpInfo {
    // 0 for an unknown handle, 1 listening, 2 connecting, 3 established, 4 refused after the last
    // retry, 5 closed.
    int32_t state = 0;
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    // Pending requests for a listener, unread bytes for a stream.
    uint64_t waiting = 0;
    // Bytes in the relay connection's output, framing included.
    uint64_t queued = 0;
    uint64_t unsent = 0;
    uint64_t buffer_size = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct PeerDiagnostics {
    Mac mac{};
    std::string name;
    uint64_t in_group_for = 0;
    std::optional<uint64_t> heard;
};

struct SocketDiagnostics {
    std::string kind;
    int32_t handle = 0;
    uint16_t port = 0;
    std::string state;
    Mac peer_mac{};
    bool has_peer = false;
    uint16_t peer_port = 0;
    bool linked = false;
};

struct Diagnostics {
    bool running = false;
    std::string server;
    std::string server_address;
    std::string name;
    Mac mac{};
    std::string product;
    uint32_t state = 0;
    uint32_t failures = 0;
    uint64_t reconnects = 0;
    std::string last_error;
    std::optional<uint64_t> online_for;
    std::optional<double> round_trip;
    std::optional<std::string> group;
    std::optional<std::string> joining;
    std::optional<uint64_t> lost_for;
    std::vector<PeerDiagnostics> peers;
    std::vector<SocketDiagnostics> sockets;
    uint64_t links_up = 0;
    uint64_t sockets_open = 0;
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t packets_in_per_second = 0;
    uint64_t packets_out_per_second = 0;
    uint64_t bytes_in_per_second = 0;
    uint64_t bytes_out_per_second = 0;
    uint64_t dropped = 0;
    uint64_t timeouts = 0;
};

}  // namespace halvard::adhoc
