/*
 * Keeps the connections of both services and never makes a socket call itself: descriptors come in
 * through accept and go back to the caller for closing through reap or clear. In a pass,
 * wants_read picks who is polled for input, handle works through what was read and applies the
 * timeouts, and reap removes what has ended. Elsewhere an ending connection is only flagged lost
 * or closing, so pointers to map entries stay good until reap or clear erases them.
 */
#include "kit/adhoc/server_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "kit/adhoc/adhoc_log.h"

namespace halvard::adhoc {
namespace {

// Entries flagged lost or closing still count until reap erases them.
template <typename Map>
std::size_t count_from(const Map& connections, const std::string& network) {
    return static_cast<std::size_t>(std::count_if(
        connections.begin(), connections.end(), [&](const auto& entry) { return entry.second.network == network; }));
}

int64_t whole_ms(ServerClock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

// Gives the key that the per-address limits count by. IPv6 peers sharing their first 64 bits get
// one key, since a single host can usually pick any address within such a prefix.
std::string network_of(const net::Address& peer) {
    if (peer.family() != AF_INET6 || peer.ipv4() != 0 || peer.length < sizeof(sockaddr_in6)) return net::host_text(peer);
    sockaddr_in6 in6{};
    std::memcpy(&in6, peer.bytes.data(), sizeof in6);
    const auto* raw = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
    char text[48];
    // Address bytes are in network order, so the shifts work on any host: bytes 0x20 and 0x01 make
    // 0x2001, printed as "2001".
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", raw[0] << 8 | raw[1], raw[2] << 8 | raw[3], raw[4] << 8 | raw[5],
                  raw[6] << 8 | raw[7]);
    return text;
}

// Answers the new id, or 0 with nothing stored when a limit is reached; the caller then still owns
// the socket and must close it.
int ServerCore::accept(Service service, int socket, const net::Address& peer, ServerTime now) {
    // An IPv4-mapped peer's text is its IPv4 address, so both forms share one count.
    const std::string host = net::host_text(peer);
    const std::string network = network_of(peer);
    if (service == Service::matchmaking) {
        if (match_.size() >= kMaxMatchConnections || count_from(match_, network) >= kMaxMatchPerAddress) return 0;
    } else if (relay_.size() >= kMaxRelayConnections || count_from(relay_, network) >= kMaxRelayPerAddress) {
        return 0;
    }
    // 0 means "refused" here and "none" in the peer and owner fields, so no connection may ever
    // get it as an id.
    const int id = next_id_++;
    ServerConnection* connection = nullptr;
    if (service == Service::matchmaking) {
        connection = &match_[id];
    } else {
        connection = &relay_[id];
    }
    connection->id = id;
    connection->socket = socket;
    connection->peer = peer;
    connection->host = host;
    connection->network = network;
    connection->accepted_at = now;
    connection->last_received = now;
    return id;
}

// Input left unread past the limit stays in the kernel's buffer, and TCP then slows the sender.
bool ServerCore::wants_read(const MatchConnection& connection) { return connection.input.size() < kBacklogLimit; }

bool ServerCore::wants_read(const RelayConnection& connection) const {
    switch (connection.kind) {
    case RelayState::awaiting_init: return connection.input.size() < 24;
    // `handled` must not exceed the input's size, or an unsigned difference would wrap and stop
    // reading.
    case RelayState::datagram: return connection.input.size() - connection.handled < kRelayReadPause;
    case RelayState::listener: return true;
    case RelayState::connecting:
    case RelayState::accepting: {
        // Once paired, a side is read only while the other side's unsent output is within the
        // limit, so a slow receiver holds back its sender instead of growing the queue.
        if (connection.peer == 0) return connection.input.size() < kBacklogLimit;
        const auto peer = relay_.find(connection.peer);
        return peer != relay_.end() && peer->second.output.size() <= kBacklogLimit &&
               connection.input.size() < kBacklogLimit;
    }
    }
    return false;
}

// Timeouts come last, so that a login or init read in this pass can take effect before its
// deadline is judged.
void ServerCore::handle(ServerTime now) {
    handle_matchmaking_input(now);
    handle_relay(now);
    time_outs(now);
}

void ServerCore::time_outs(ServerTime now) {
    now_ = now;
    roll_abuse_window();
    expire_held_macs();
    for (auto& [id, connection] : match_) {
        if (connection.closing) continue;
        // A player's silence is measured from the last bytes received, but a login from the
        // accept: sending bytes without logging in gains no time.
        if (connection.logged_in && now - connection.last_received > kSilenceTimeout) {
            log_match(log_safe(connection.name) + " timed out");
            close_player(connection);
        } else if (!connection.logged_in && now - connection.accepted_at > kLoginTimeout) {
            close_player(connection);
        }
    }
    for (auto& [id, connection] : relay_) {
        if (connection.closing) continue;
        if (connection.kind == RelayState::awaiting_init) {
            if (now - connection.accepted_at > kRelayInitTimeout) connection.closing = true;
        } else if (connection.kind == RelayState::connecting && connection.peer == 0) {
            if (!connection.offered) offer(connection, now);
            const std::string request =
                "[adhoc-server] stream request " + format_mac(connection.local_mac) + " port " +
                std::to_string(connection.local_port);
            // An offered request is timed from its offer, one never offered from its accept. With
            // a timeout T, a request first offered at 0.9 T can thus wait until 1.9 T.
            if (connection.offered && now - connection.offered_at > kStreamOfferTimeout) {
                Client::log(request + " was not accepted", false);
                connection.closing = true;
            } else if (!connection.offered && now - connection.accepted_at > kStreamOfferTimeout) {
                Client::log(request + " found no listening socket", false);
                connection.closing = true;
            }
        }
    }
}

// The caller must close the descriptors returned. Sending can flag more connections, hence the
// second call after it in each pass.
std::vector<int> ServerCore::reap() {
    std::vector<int> sockets;
    for (auto& [id, connection] : match_) {
        if (connection.lost && !connection.closing) {
            if (connection.logged_in) log_match(log_safe(connection.name) + " disconnected");
            close_player(connection);
        }
    }
    // Leaving a group queues to the members, which can close a member that is not reading;
    // repeat until none is left closing.
    std::set<int> ended;  // logins that end here: their relay sockets end with them
    // A walk may already have passed the member that a later entry's leaving closes; `again`
    // brings one more walk to catch it.
    for (bool again = true; again;) {
        again = false;
        for (auto it = match_.begin(); it != match_.end();) {
            if (!it->second.closing) {
                ++it;
                continue;
            }
            // This runs inside the walk over match_, so it may flag other members but must not
            // erase them, or `it` could be left dangling.
            if (it->second.group) leave_group(it->second);
            if (it->second.logged_in) ended.insert(it->first);
            forget_player(it->second);
            sockets.push_back(it->second.socket);
            it = match_.erase(it);
            again = true;
        }
    }
    // Flags and unlinks first and erases in a second loop, so that looking up a peer here still
    // finds its entry.
    for (auto& [id, connection] : relay_) {
        if (connection.owner != 0 && ended.contains(connection.owner)) connection.closing = true;
        if (!connection.lost && !connection.closing) continue;
        connection.closing = true;
        if (connection.peer != 0) {
            if (RelayConnection* peer = relay_by_id(connection.peer)) {
                // The surviving side may still have queued bytes: send_output delivers them and
                // sets `closing` once the queue is empty.
                peer->close_after_flush = true;
                peer->peer = 0;
            }
            connection.peer = 0;
        }
    }
    for (auto it = relay_.begin(); it != relay_.end();) {
        if (it->second.closing) {
            receivers_.clear();  // it may be named there
            forget_relay(it->second);
            sockets.push_back(it->second.socket);
            it = relay_.erase(it);
        } else {
            ++it;
        }
    }
    return sockets;
}

// Drops everything at once, with no group notices or log lines. The id counter and relay totals
// are left as they are.
std::vector<int> ServerCore::clear() {
    std::vector<int> sockets;
    for (const auto& [id, connection] : match_) sockets.push_back(connection.socket);
    for (const auto& [id, connection] : relay_) sockets.push_back(connection.socket);
    match_.clear();
    relay_.clear();
    groups_.clear();
    group_members_.clear();
    player_by_mac_.clear();
    datagram_sockets_.clear();
    listeners_.clear();
    receivers_.clear();
    held_macs_.clear();
    // Left true, it would make the first poll after a restart return without waiting.
    unhandled_input_ = false;
    last_heavy_ = last_light_ = 0;
    return sockets;
}

// Only the connecting side is counted, so a pair of relay connections makes one stream, not two.
int64_t ServerCore::stream_count() const {
    return std::count_if(relay_.begin(), relay_.end(), [](const auto& entry) {
        return entry.second.kind == RelayState::connecting && entry.second.peer != 0;
    });
}

ServerStatus ServerCore::status(ServerTime now, ServerTime start) const {
    ServerStatus status;
    status.running = true;
    status.uptime_ms = whole_ms(now - start);
    for (const auto& [id, connection] : match_) {
        if (!connection.logged_in || connection.closing) continue;
        status.players.push_back(ServerPlayer{connection.name, connection.mac, connection.host, connection.product,
                                              connection.group, whole_ms(now - connection.logged_in_at)});
    }
    // Includes connections not logged in or about to be reaped, so this can exceed the number of
    // players listed.
    status.connections = static_cast<int64_t>(match_.size());
    status.groups = static_cast<int64_t>(groups_.size());
    status.relay_connections = static_cast<int64_t>(relay_.size());
    status.streams = stream_count();
    status.relayed_packets = relayed_packets_;
    status.relayed_bytes = relayed_bytes_;
    status.dropped_datagrams = dropped_datagrams_;
    return status;
}

// Null when the id is unknown, as it is for 0 or an entry already erased.
RelayConnection* ServerCore::relay_by_id(int id) {
    const auto it = relay_.find(id);
    return it == relay_.end() ? nullptr : &it->second;
}

}  // namespace halvard::adhoc
