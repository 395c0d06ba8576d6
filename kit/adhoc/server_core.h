#pragma once
// The built-in server's connection records and everything it does with them:
// the matchmaking service, the relay, the time-outs and the reaping. It never
// touches a socket: the server loop feeds it accepted connections and received
// bytes and sends what it queues, and the fuzz targets drive it the same way
// from memory.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/adhoc/console_rate.h"
#include "kit/adhoc/net_address.h"
#include "kit/adhoc/server_output.h"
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

// What one pass handles of one relay connection's input at most, so that a flooding
// connection waits for the others; the rest stays in its input for the next pass.
// The byte budget still lets the first frame or block of a pass through whatever its size.
inline constexpr int kRelayFramesPerPass = 256;
inline constexpr std::size_t kRelayBytesPerPass = 65536;
// What one pass handles of all relay connections together; with many connections sending
// at once each gets an equal share of it (never less than kRelayMinimumShare units).
inline constexpr int kRelayUnitsPerPassInAll = 8192;
inline constexpr std::size_t kRelayBytesPerPassInAll = 4194304;
inline constexpr int kRelayMinimumShare = 8;
// Input up to this much marks a light sender: light senders are handled first in every
// pass, the heavier ones after them in turn, as far as the pass's budget reaches.
inline constexpr std::size_t kRelayLightInput = 16384;
// Among the light ones, those with no more than this go first of all.
inline constexpr std::size_t kRelaySmallInput = 2048;
// A datagram connection is not read while this much of its input waits, so a flooder's
// own socket fills and TCP holds it back.
inline constexpr std::size_t kRelayReadPause = kRelayBytesPerPass;
// Datagrams that reach nobody faster than any game sends them, on average over this many
// seconds, close the connection that sends them.
inline constexpr int64_t kNowherePerSecond = 2000;
inline constexpr int kNowhereSeconds = 10;

// After a player's connection ends its MAC stays held for the network it came from, so
// that nobody else can log in with it while the player reconnects. It must outlast the
// client's longest wait between attempts (kMaxReconnectDelayMs, client_core.h) plus its
// connect time-out and a lookup, with room to spare.
inline constexpr auto kMacHeldAfterDrop = std::chrono::seconds(60);
// Bounded per network and in all; a hold beyond either bound is not made, so nobody's
// logins can push out another player's hold.
inline constexpr std::size_t kMaxHeldMacs = 4096;
inline constexpr std::size_t kMaxHeldMacsPerAddress = 64;

// Chat a player may send a second; more is dropped. Each chat reaches every member, so
// without a bound one member could bury the others' links.
inline constexpr int kChatsPerSecond = 20;

// Console lines about refused logins and bad opcodes, at most this many a second, and as
// many of the players' comings and goings; the rest go to the log ring alone and are
// counted in one line a second.
inline constexpr int kAbuseLinesPerSecond = 20;

// What the per-address caps and the holds count by: the host for IPv4 (and IPv4-mapped)
// peers; for IPv6 proper its /64, which one subscriber gets whole.
std::string network_of(const net::Address& peer);

struct ServerConnection {
    int id = 0;  // connection order; shared by both services, never reused
    int socket = -1;
    net::Address peer;
    std::string host;     // host_text of peer, the key of every same-address rule
    std::string network;  // host, or its /64 for IPv6 proper: the key of the caps and the holds
    std::string input;
    OutputQueue output;
    ServerTime accepted_at{};
    ServerTime last_received{};
    bool lost = false;
    bool wait_writable = false;  // poll was asked and said no: sending waits for the next pass
    bool close_after_flush = false;
    bool closing = false;
    bool bulk = false;  // its last read took all it asked for: it reads in turns with the other bulk readers
};

// Puts `items` in id order, beginning after the one whose id is `last`: a list that the pass
// serves in turns, so that what one pass's budget left out goes first in the next.
template <class T, class IdOf>
void order_in_turn(std::vector<T>& items, int last, IdOf id_of) {
    std::sort(items.begin(), items.end(), [&](const T& x, const T& y) { return id_of(x) < id_of(y); });
    const auto first = std::find_if(items.begin(), items.end(), [&](const T& x) { return id_of(x) > last; });
    std::rotate(items.begin(), first, items.end());
}

struct MatchConnection : ServerConnection {
    bool logged_in = false;
    Mac mac{};
    std::string name;
    std::string product;
    std::optional<std::string> group;
    uint32_t peer_id = 0;
    ServerTime logged_in_at{};
    // Chat sent in the second that began at chat_window.
    ServerTime chat_window{};
    int chats_in_window = 0;
};

enum class RelayState { awaiting_init = 0, datagram = 1, listener = 2, connecting = 3, accepting = 4 };

struct RelayConnection : ServerConnection {
    RelayState kind = RelayState::awaiting_init;
    Mac local_mac{};
    uint16_t local_port = 0;
    Mac remote_mac{};
    uint16_t remote_port = 0;
    int peer = 0;   // the other end of an established stream; 0: none
    int owner = 0;  // the login that the init spoke for: the socket ends with it
    std::size_t handled = 0;  // a datagram connection's input already handled, at its front
    bool offered = false;
    ServerTime offered_at{};
    // Datagrams that reached nobody, per whole second of the clock, for the last
    // kNowhereSeconds seconds and this one.
    std::array<int64_t, kNowhereSeconds + 1> nowhere_counts{};
    int64_t nowhere_second = 0;
    int64_t nowhere_first_second = 0;  // when the run the window holds began
    bool nowhere_started = false;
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

    // True when the last relay handling left input that its budget did not reach: the
    // next pass must not wait in poll for it.
    bool has_unhandled_input() const { return unhandled_input_; }

    // The steps of one pass after reading: matchmaking input, relay handling, time-outs.
    void handle(ServerTime now);
    // The heavy senders are handled only until this moment of the steady clock (none: as far
    // as the budget reaches), so that a pass stays short on a slow or loaded machine.
    void set_heavy_deadline(std::optional<ServerClock::time_point> deadline) { heavy_deadline_ = deadline; }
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
    bool mac_held_elsewhere(const Mac& mac, const MatchConnection& connection);
    void hold_mac(const Mac& mac, const std::string& network);
    void expire_held_macs();
    void forget_player(const MatchConnection& player);
    // A matchmaking line, rate limited on the console with the players' lines.
    void log_match(const std::string& text);
    // A matchmaking line about a refused login or a bad opcode: rate limited on the console.
    void log_abuse(const std::string& text);
    void log_limited(ConsoleRate& rate, const std::string& text);
    void roll_abuse_window();
    static std::string group_key(const std::string& product, const std::string& group);

    // Relay.
    void handle_init(RelayConnection& connection, ServerTime now);
    void handle_relay_connection(RelayConnection& connection, ServerTime now);
    void handle_frames(RelayConnection& connection);
    bool pass_budget_spent() const { return pass_units_left_ <= 0 || pass_bytes_left_ <= 0; }
    void deliver(const RelayConnection& sender, RelayConnection& receiver, const uint8_t* payload,
                 uint32_t length);
    void forward_blocks(RelayConnection& sender);
    void offer(RelayConnection& connection, ServerTime now);
    bool count_nowhere(RelayConnection& connection);
    // The datagram sockets on `port` of the sender's group-mates.
    const std::vector<RelayConnection*>& receivers_of(const RelayConnection& sender, uint16_t port);
    void forget_relay(const RelayConnection& connection);
    const MatchConnection* player_with_mac(const Mac& mac) const;
    // Whether the connection's MAC still belongs to the login its init spoke for.
    bool owned(const RelayConnection& connection) const;
    RelayConnection* relay_by_id(int id);
    RelayConnection* open_socket(const std::map<std::pair<Mac, uint16_t>, int>& index, const Mac& mac,
                                 uint16_t port, RelayState kind);

    bool log_to_console_ = false;
    int next_id_ = 1;
    uint32_t next_peer_id_ = 1;
    ServerTime now_{};
    std::map<int, MatchConnection> match_;
    std::map<int, RelayConnection> relay_;
    std::map<std::string, Mac> groups_;
    // Indexes kept beside the maps so that routing never scans them. Entries name
    // connection ids; a closing connection stays named until it is erased, so every
    // lookup checks the state of what it finds.
    std::map<std::string, std::set<int>> group_members_;         // group key -> members' ids
    std::map<Mac, int> player_by_mac_;                            // the latest login with each MAC
    std::map<std::pair<Mac, uint16_t>, int> datagram_sockets_;  // (local MAC, port) -> PDP_BIND
    std::map<std::pair<Mac, uint16_t>, int> listeners_;         // (local MAC, port) -> PTP_LISTEN
    // (group key, port) -> the members' datagram sockets there; emptied by every change.
    std::map<std::pair<std::string, uint16_t>, std::vector<RelayConnection*>> receivers_;
    struct HeldMac {
        std::string network;
        ServerTime until{};
    };
    std::map<Mac, HeldMac> held_macs_;
    ServerTime held_macs_checked_{};
    // Each kind of console line has its own allowance, so abusers cannot hide the players'.
    ConsoleRate abuse_lines_{kAbuseLinesPerSecond};
    ConsoleRate player_lines_{kAbuseLinesPerSecond};
    bool unhandled_input_ = false;
    // This pass's share of each relay connection with input, set by handle_relay.
    int units_share_ = kRelayFramesPerPass;
    std::size_t bytes_share_ = kRelayBytesPerPass;
    // What is left of this pass's budget in all; a sender reached once it is spent waits.
    int64_t pass_units_left_ = kRelayUnitsPerPassInAll;
    int64_t pass_bytes_left_ = static_cast<int64_t>(kRelayBytesPerPassInAll);
    // The heavy sender handled last: the next pass begins after it.
    int last_heavy_ = 0;
    int last_light_ = 0;  // likewise for the light senders the budget left waiting
    std::optional<ServerClock::time_point> heavy_deadline_;
    int64_t relayed_packets_ = 0;
    int64_t relayed_bytes_ = 0;
    int64_t dropped_datagrams_ = 0;
};

}  // namespace halvard::adhoc
