#pragma once
// The ad hoc client's state and everything it does with it: the game's
// requests, the server link's matchmaking, the relay sockets and their
// readers, and the diagnostics snapshot. It opens sockets only through
// net::Connection; with no socket (fd -1) it runs from memory, which is how the
// fuzz targets and the table tests drive it. The Client wraps one core with its
// mutex and network thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/adhoc/client_types.h"
#include "kit/adhoc/console_rate.h"
#include "kit/adhoc/net_connection.h"

namespace halvard::adhoc {

// Caps on what a server or the guest can make the client hold.
inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kMaxScanResults = 1024;
inline constexpr std::size_t kMaxHeard = 1024;
inline constexpr int kProtocolLinesPerSecond = 5;
inline constexpr uint64_t kMaxSocketBuffer = 1048576;
inline constexpr uint64_t kMaxBacklog = 64;
inline constexpr uint32_t kMaxSendDatagram = 10240;
inline constexpr std::size_t kPdpSendQueueLimit = 524288;
inline constexpr std::size_t kMaxSentBlock = 51200;
// The longest wait between two attempts to reach the server. The server holds a dropped
// player's MAC for its address for kMacHeldAfterDrop (60 s, server_core.h), which must stay
// well above this plus the 8 s connect time-out: raise both together.
inline constexpr int64_t kMaxReconnectDelayMs = 8000;

// The server text split as the client reads it.
struct ServerTarget {
    std::string host;
    uint16_t port = 27312;
    uint16_t relay_port = 27313;
};
ServerTarget parse_server_text(const std::string& text);

struct PeerEntry {
    Peer peer;
    uint32_t id = 0;
};

struct PdpLink {
    uint16_t port = 0;
    uint64_t buffer_size = 1;
    net::Connection link;
    uint64_t delay = 0;
    ClientTime retry_at{};
    std::deque<Datagram> received;
    uint64_t waiting_bytes = 0;
    bool closing = false;
    std::optional<Datagram> partial;
    uint64_t partial_length = 0;
};

struct PendingStream {
    Mac mac{};
    uint16_t port = 0;
    ClientTime arrived{};
};

struct PtpLink {
    int32_t kind = 0;   // 0 listen, 1 open, 2 accepted
    int32_t state = 1;  // 1 listening, 2 connecting, 3 established, 4 refused, 5 disconnected
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    uint64_t buffer_size = 1;
    net::Connection link;
    bool notice_seen = false;
    std::string received;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t backlog = 1;
    std::deque<PendingStream> pending;
    uint64_t delay = 0;
    ClientTime retry_at{};
    uint64_t retry_interval_us = 0;
    uint32_t retries_left = 0;
    bool link_pending = false;
    bool closing = false;
};

struct ClientCounters {
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t dropped = 0;
    uint64_t timeouts = 0;
};

class ClientCore {
public:
    // --- the game's requests (all under the client mutex) ---
    void start(const Identity& identity, ClientTime now);
    void stop();
    void join(const std::string& name, ClientTime now);
    void leave();
    void scan(ClientTime now);
    void disconnect_now();
    void reconnect_now() { reconnect_requested = true; }
    void note_timeout() { ++counters.timeouts; }
    int32_t server_state() const;
    bool in_group_now() const { return in_group; }
    std::optional<GroupInfo> current_group() const;
    std::vector<Peer> peer_list() const;
    std::vector<GroupInfo> scan_result_list() const { return scan_results; }
    std::vector<ClientEvent> take_events();

    // --- relay sockets ---
    int32_t pdp_open(uint16_t port, uint64_t buffer_size);
    void pdp_close(int32_t handle);
    bool pdp_send(int32_t handle, const Mac& mac, uint16_t port, const void* data, uint64_t size);
    std::optional<uint64_t> pdp_peek(int32_t handle) const;
    std::optional<Datagram> pdp_receive(int32_t handle);
    uint64_t pdp_waiting_bytes(int32_t handle) const;
    int32_t ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog);
    int32_t ptp_open(uint16_t port, const Mac& peer, uint16_t peer_port, uint64_t buffer_size,
                     uint64_t retry_interval_us, uint32_t retries);
    int32_t ptp_accept(int32_t listener, ClientTime now);
    PtpInfo ptp_info(int32_t handle) const;
    bool ptp_exists(int32_t handle) const;
    uint64_t ptp_send(int32_t handle, const void* data, uint64_t size);
    uint64_t ptp_receive(int32_t handle, void* buffer, uint64_t size);
    void ptp_close(int32_t handle);
    std::vector<int32_t> ptp_handles() const;

    // --- the network thread's work ---
    void matchmaking_tick(ClientTime now);
    void pdp_turn(ClientTime now);
    void ptp_turn(ClientTime now);
    // The server link's input split into messages and applied.
    void dispatch_control(ClientTime now);
    void read_pdp_input(int32_t handle, PdpLink& link, ClientTime now);
    void read_ptp_input(int32_t handle, PtpLink& link, ClientTime now);
    // A finished lookup: the generation it was started in and the addresses found.
    void store_lookup(uint64_t lookup_generation, const std::string& host, std::vector<net::Address> found,
                      ClientTime now);
    Diagnostics build_diagnostics(ClientTime now);
    // Closes every connection at the end of the loop; the records stay.
    void close_all();

    void lose_connection(const std::string& reason, ClientTime now);
    void lose_group();
    void reset_links();

    // --- state (the fields the Client and its tests read) ---
    bool running = false;
    Identity identity;
    uint64_t generation = 0;
    std::vector<net::Address> addresses;
    uint64_t next_address = 0;
    bool resolving = false;
    std::optional<net::Address> server_address;
    uint16_t relay_port = 27313;
    net::Connection link;
    bool logged_in = false;
    bool drop_requested = false;
    int64_t initial_delay = 500;
    int64_t maximum_delay = kMaxReconnectDelayMs;
    int64_t delay = 0;
    ClientTime next_attempt{};
    ClientTime last_ping{};
    uint32_t failures = 0;
    std::optional<std::string> group_name;
    bool joined = false;
    bool in_group = false;
    std::optional<GroupInfo> group;
    std::optional<ClientTime> join_started;
    std::optional<ClientTime> lost_since;
    bool scan_requested = false;
    bool scan_sent = false;
    std::optional<ClientTime> scan_started;
    std::vector<GroupInfo> scan_partial;
    std::vector<GroupInfo> scan_results;
    std::map<Mac, PeerEntry> peers;
    std::vector<ClientEvent> events;
    std::string last_error;
    uint64_t reconnects = 0;
    std::optional<ClientTime> logged_in_since;
    bool reconnect_requested = false;
    ClientCounters counters;
    // A server that keeps answering nonsense makes the same line at every reconnect.
    ConsoleRate protocol_lines{kProtocolLinesPerSecond};

    int32_t next_handle = 1;
    std::map<int32_t, PdpLink> pdp_links;
    std::map<int32_t, PtpLink> ptp_links;
    std::map<Mac, ClientTime> heard;

    ClientTime last_snapshot{};
    ClientCounters snapshot_counters;

private:
    void send_control(const std::string& message, const std::string& description);
    void on_logged_in(ClientTime now);
    void handle_control(const uint8_t* message, ClientTime now);
    void forget_group_and_peers();
    void note_heard(const Mac& mac, ClientTime now);
    uint16_t free_port(bool pdp) const;
    bool open_relay_link(net::Connection& connection, const std::string& init, const std::string& text,
                         ClientTime now);
    bool peer_cap_logged_ = false;
};

}  // namespace halvard::adhoc
