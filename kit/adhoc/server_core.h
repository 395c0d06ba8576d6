#pragma once
// The built-in server's connection records and everything it does with them:
// the matchmaking service, the relay, the time-outs and the reaping. It never
// touches a socket: the server loop feeds it accepted connections and received
// bytes and sends what it queues, and the fuzz targets drive it the same way
// from memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/adhoc/net_address.h"
#include "kit/adhoc/server_status.h"

namespace halvard::adhoc {

using ServerClock = std::chrono::steady_clock;
using ServerTime = ServerClock::time_point;

// Limits of the services. The per-address caps keep one host from taking every slot.
inline constexpr std::size_t kMaxMatchConnections = 256;
inline constexpr std::size_t kMaxMatchPerAddress = 8;
inline constexpr std::size_t kMaxRelayConnections = 2048;
inline constexpr std::size_t kMaxRelayPerAddress = 64;
// More than this queued for a player means it is not reading; the same bound pauses reading.
inline constexpr std::size_t kBacklogLimit = 524288;
inline constexpr std::size_t kHeldInputLimit = 1048576;
inline constexpr auto kLoginTimeout = std::chrono::seconds(5);
inline constexpr auto kSilenceTimeout = std::chrono::seconds(30);
inline constexpr auto kRelayInitTimeout = std::chrono::seconds(5);
inline constexpr auto kStreamOfferTimeout = std::chrono::seconds(5);

struct ServerConnection {
    int id = 0;  // connection order; shared by both services, never reused
    int socket = -1;
    net::Address peer;
    std::string host;  // host_text of peer, the key of every same-address rule
    std::string input;
    std::string output;
    ServerTime accepted_at{};
    ServerTime last_received{};
    bool lost = false;
    bool close_after_flush = false;
    bool closing = false;
};

struct MatchConnection : ServerConnection {
    bool logged_in = false;
    Mac mac{};
    std::string name;
    std::string product;
    std::optional<std::string> group;
    uint32_t peer_id = 0;
    ServerTime logged_in_at{};
};

enum class RelayState { awaiting_init = 0, datagram = 1, listener = 2, connecting = 3, accepting = 4 };

struct RelayConnection : ServerConnection {
    RelayState kind = RelayState::awaiting_init;
    Mac local_mac{};
    uint16_t local_port = 0;
    Mac remote_mac{};
    uint16_t remote_port = 0;
    int peer = 0;  // the other end of an established stream; 0: none
    bool offered = false;
    ServerTime offered_at{};
};

enum class Service { matchmaking, relay };

class ServerCore {
public:
    // `log_to_console`: the matchmaking lines are printed as well as kept.
    explicit ServerCore(bool log_to_console = false) : log_to_console_(log_to_console) {}

    // Records an accepted connection and answers its id, or 0 when a limit refuses it
    // (the caller closes the socket at once).
    int accept(Service service, int socket, const net::Address& peer, ServerTime now);

    // Whether the poll set asks to read the connection.
    static bool wants_read(const MatchConnection& connection);
    bool wants_read(const RelayConnection& connection) const;

    // The steps of one pass after reading: matchmaking input, relay handling, time-outs.
    void handle(ServerTime now);
    void handle_matchmaking_input(ServerTime now);
    void handle_relay(ServerTime now);
    void time_outs(ServerTime now);
    // Erases every lost or closing connection and answers their sockets for closing.
    std::vector<int> reap();
    // Empties everything and answers every socket for closing.
    std::vector<int> clear();

    ServerStatus status(ServerTime now, ServerTime start) const;
    int64_t stream_count() const;

    void set_log_to_console(bool on) { log_to_console_ = on; }
    void reset_counters() { relayed_packets_ = relayed_bytes_ = dropped_datagrams_ = 0; }

    std::map<int, MatchConnection>& matchmaking() { return match_; }
    std::map<int, RelayConnection>& relay() { return relay_; }
    const std::map<int, MatchConnection>& matchmaking() const { return match_; }
    const std::map<int, RelayConnection>& relay() const { return relay_; }
    // Key: product code, a line feed and the group name; value: the group's MAC.
    const std::map<std::string, Mac>& groups() const { return groups_; }
    int64_t relayed_packets() const { return relayed_packets_; }
    int64_t relayed_bytes() const { return relayed_bytes_; }
    int64_t dropped_datagrams() const { return dropped_datagrams_; }

private:
    // Matchmaking.
    void handle_input(MatchConnection& connection);
    void handle_message(MatchConnection& connection, const uint8_t* message);
    void login(MatchConnection& connection, const uint8_t* message);
    void join(MatchConnection& connection, const std::string& group);
    void scan(MatchConnection& connection);
    void chat(MatchConnection& connection, const uint8_t* message);
    void queue(MatchConnection& player, const std::string& message);
    void close_player(MatchConnection& player);
    void leave_group(MatchConnection& player);
    std::vector<MatchConnection*> members(const MatchConnection& self, const std::string& product,
                                          const std::string& group);
    uint32_t assign_peer_id(const MatchConnection& connection);
    bool peer_id_taken(uint32_t id) const;
    void log_match(const std::string& text) const;

    // Relay.
    void handle_init(RelayConnection& connection, ServerTime now);
    void handle_frames(RelayConnection& connection);
    void deliver(const RelayConnection& sender, RelayConnection& receiver, const uint8_t* payload,
                 uint32_t length);
    void forward_blocks(RelayConnection& sender);
    void offer(RelayConnection& connection, ServerTime now);
    const MatchConnection* player_with_mac(const Mac& mac) const;
    RelayConnection* relay_by_id(int id);

    bool log_to_console_ = false;
    int next_id_ = 1;
    uint32_t next_peer_id_ = 1;
    ServerTime now_{};
    std::map<int, MatchConnection> match_;
    std::map<int, RelayConnection> relay_;
    std::map<std::string, Mac> groups_;
    int64_t relayed_packets_ = 0;
    int64_t relayed_bytes_ = 0;
    int64_t dropped_datagrams_ = 0;
};

}  // namespace halvard::adhoc
