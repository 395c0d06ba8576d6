// The relay service: datagram sockets, broadcasts within a group, and stream
// sockets joined into pairs whose blocks pass through unchanged.

#include <algorithm>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/server_core.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

void log_relay(const std::string& text) { Client::log("[adhoc-server] " + text, false); }

std::string socket_text(const Mac& mac, uint16_t port) { return format_mac(mac) + " port " + std::to_string(port); }

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The input a datagram connection has not handled yet (handled frames stay at its front).
std::size_t unhandled_bytes(const RelayConnection& connection) {
    return connection.input.size() - std::min(connection.handled, connection.input.size());
}

}  // namespace

const MatchConnection* ServerCore::player_with_mac(const Mac& mac) const {
    const auto entry = player_by_mac_.find(mac);
    if (entry == player_by_mac_.end()) return nullptr;
    const auto player = match_.find(entry->second);
    if (player == match_.end() || !player->second.logged_in || player->second.closing) return nullptr;
    return &player->second;
}

RelayConnection* ServerCore::open_socket(const std::map<std::pair<Mac, uint16_t>, int>& index, const Mac& mac,
                                         uint16_t port, RelayState kind) {
    const auto entry = index.find({mac, port});
    if (entry == index.end()) return nullptr;
    RelayConnection* connection = relay_by_id(entry->second);
    if (connection == nullptr || connection->closing || connection->kind != kind || !owned(*connection)) return nullptr;
    return connection;
}

bool ServerCore::owned(const RelayConnection& connection) const {
    // Reaping ends the sockets of a login that ends; this also covers the rest of the pass
    // in which a newer login took the MAC over.
    const MatchConnection* player = player_with_mac(connection.local_mac);
    return player != nullptr && player->id == connection.owner;
}

void ServerCore::forget_relay(const RelayConnection& connection) {
    auto forget = [&](std::map<std::pair<Mac, uint16_t>, int>& index) {
        const auto entry = index.find({connection.local_mac, connection.local_port});
        if (entry != index.end() && entry->second == connection.id) index.erase(entry);
    };
    if (connection.kind == RelayState::datagram) forget(datagram_sockets_);
    if (connection.kind == RelayState::listener) forget(listeners_);
}

void ServerCore::handle_relay(ServerTime now) {
    now_ = now;
    unhandled_input_ = false;
    // Many senders at once share the pass, so that its length stays bounded however many
    // connections one network opens within the caps.
    int senders = 0;
    for (const auto& [id, connection] : relay_) {
        if (!connection.closing && connection.kind != RelayState::awaiting_init &&
            connection.input.size() > connection.handled) {
            ++senders;
        }
    }
    units_share_ = std::clamp(kRelayUnitsPerPassInAll / std::max(senders, 1), kRelayMinimumShare, kRelayFramesPerPass);
    bytes_share_ = std::clamp(kRelayBytesPerPassInAll / static_cast<std::size_t>(std::max(senders, 1)),
                              static_cast<std::size_t>(wire::kFrameHeaderSize), kRelayBytesPerPass);
    // The pass's budget holds: the minimum shares of many senders would go past it, so the
    // senders it does not reach wait for the next pass, and go first in it. Light senders
    // (a player's few frames) go before the heavy ones.
    pass_units_left_ = kRelayUnitsPerPassInAll;
    pass_bytes_left_ = static_cast<int64_t>(kRelayBytesPerPassInAll);
    std::vector<RelayConnection*> light, heavy;
    for (auto& [id, connection] : relay_) {
        if (connection.closing) continue;
        const bool sends = connection.kind == RelayState::datagram || connection.kind == RelayState::connecting ||
                           connection.kind == RelayState::accepting;
        (sends && unhandled_bytes(connection) > kRelayLightInput ? heavy : light).push_back(&connection);
    }
    const auto id_of = [](const RelayConnection* c) { return c->id; };
    order_in_turn(light, last_light_, id_of);
    order_in_turn(heavy, last_heavy_, id_of);
    // A player's frame or two goes before light floods of many frames.
    std::stable_partition(light.begin(), light.end(),
                          [](const RelayConnection* c) { return unhandled_bytes(*c) <= kRelaySmallInput; });
    for (RelayConnection* connection : light) {
        if (connection->closing) continue;
        const bool reached = !pass_budget_spent();
        handle_relay_connection(*connection, now);
        if (reached) last_light_ = connection->id;
    }
    for (RelayConnection* connection : heavy) {
        if (connection->closing) continue;
        if (pass_budget_spent() || (heavy_deadline_ && ServerClock::now() >= *heavy_deadline_)) {
            unhandled_input_ = true;
            break;
        }
        handle_relay_connection(*connection, now);
        last_heavy_ = connection->id;
    }
}

void ServerCore::handle_relay_connection(RelayConnection& connection, ServerTime now) {
    if (connection.kind == RelayState::awaiting_init) {
        if (connection.input.size() < wire::kRelayInitSize) return;
        handle_init(connection, now);
        if (connection.closing) return;
    }
    switch (connection.kind) {
    case RelayState::connecting:
    case RelayState::accepting:
        if (connection.peer == 0) break;
        // Only a sender the budget still reaches; the others keep their input for the next pass.
        if (pass_budget_spent()) {
            if (connection.input.size() >= 4) unhandled_input_ = true;
            break;
        }
        forward_blocks(connection);
        break;
    case RelayState::listener: connection.input.clear(); break;
    case RelayState::datagram:
        if (pass_budget_spent()) {
            if (connection.input.size() > connection.handled) unhandled_input_ = true;
            break;
        }
        handle_frames(connection);
        break;
    case RelayState::awaiting_init: break;
    }
}

void ServerCore::handle_init(RelayConnection& connection, ServerTime now) {
    const wire::RelayInit init = wire::read_relay_init(bytes_of(connection.input));
    connection.input.erase(0, wire::kRelayInitSize);
    // A relay socket speaks for the player whose MAC it names, so it must come from that
    // player's own address.
    const MatchConnection* owner = player_with_mac(init.local_mac);
    if (owner == nullptr || owner->host != connection.host) {
        connection.closing = true;
        return;
    }
    connection.owner = owner->id;
    connection.local_mac = init.local_mac;
    connection.local_port = init.local_port;
    connection.remote_mac = init.remote_mac;
    connection.remote_port = init.remote_port;
    const std::string local = socket_text(init.local_mac, init.local_port);
    // At most one open connection of each of the two kinds per MAC and port: the newer wins.
    auto replace_in = [&](std::map<std::pair<Mac, uint16_t>, int>& index, RelayState kind) {
        if (RelayConnection* older = open_socket(index, init.local_mac, init.local_port, kind)) older->closing = true;
        index[{init.local_mac, init.local_port}] = connection.id;
    };
    switch (init.kind) {
    case wire::kPdpBind:
        receivers_.clear();
        replace_in(datagram_sockets_, RelayState::datagram);
        connection.kind = RelayState::datagram;
        log_relay("datagram socket " + local);
        break;
    case wire::kPtpListen:
        replace_in(listeners_, RelayState::listener);
        connection.kind = RelayState::listener;
        log_relay("listening socket " + local);
        break;
    case wire::kPtpConnect:
        connection.kind = RelayState::connecting;
        offer(connection, now);
        break;
    case wire::kPtpAccept: {
        connection.kind = RelayState::accepting;
        RelayConnection* waiting = nullptr;
        for (auto& [id, other] : relay_) {
            if (&other != &connection && !other.closing && other.kind == RelayState::connecting && other.peer == 0 &&
                other.local_mac == init.remote_mac && other.local_port == init.remote_port &&
                other.remote_mac == init.local_mac && other.remote_port == init.local_port) {
                waiting = &other;
                break;
            }
        }
        if (waiting == nullptr) {
            log_relay("refusing an accept from " + local + ": no such connection is waiting");
            connection.closing = true;
            break;
        }
        waiting->peer = connection.id;
        connection.peer = waiting->id;
        waiting->output.append(wire::stream_notice(connection.local_mac, connection.local_port));
        connection.output.append(wire::stream_notice(waiting->local_mac, waiting->local_port));
        log_relay("stream " + socket_text(waiting->local_mac, waiting->local_port) + " <-> " + local + " established");
        forward_blocks(*waiting);
        break;
    }
    default:
        log_relay("closing a relay connection from " + connection.host + ": unknown init type");
        connection.closing = true;
        break;
    }
}

void ServerCore::handle_frames(RelayConnection& connection) {
    if (!owned(connection)) {
        connection.closing = true;
        connection.input.clear();
        connection.handled = 0;
        return;
    }
    const uint8_t* data = bytes_of(connection.input);
    const std::size_t size = connection.input.size();
    // Handled frames stay at the front until they are worth a move: a flooder's input would
    // otherwise be moved whole for every share of it.
    if (connection.handled > size) connection.handled = 0;
    const std::size_t start = connection.handled;
    std::size_t position = start;
    // The budget counts what the frames cost: one unit and the frame's bytes per delivery
    // (a broadcast to seven members costs seven), at least one per frame.
    int spent_units = 0;
    std::size_t spent_bytes = 0;
    const std::vector<RelayConnection*>* group_sockets = nullptr;
    uint16_t group_port = 0;
    bool closed = false;  // closed as a flood to nobody
    while (size - position >= wire::kFrameHeaderSize) {
        const wire::FrameHeader header = wire::read_frame_header(data + position);
        // Checked before the length waits for anything.
        if (header.length > wire::kMaxDatagram) {
            log_relay("closing datagram socket " + socket_text(connection.local_mac, connection.local_port) +
                      ": oversized datagram");
            connection.closing = true;
            connection.input.clear();
            connection.handled = 0;
            return;
        }
        const std::size_t frame_size = wire::kFrameHeaderSize + header.length;
        if (size - position < frame_size) break;
        // This connection's share of the pass is used up: the rest waits for the next one.
        if (spent_units >= units_share_ || (position > start && spent_bytes + frame_size > bytes_share_)) {
            unhandled_input_ = true;
            break;
        }
        const uint8_t* payload = data + position + wire::kFrameHeaderSize;
        int deliveries = 0;
        if (header.mac != kBroadcastMac) {
            RelayConnection* receiver = open_socket(datagram_sockets_, header.mac, header.port, RelayState::datagram);
            if (receiver != nullptr && receiver != &connection) {
                deliver(connection, *receiver, payload, header.length);
                deliveries = 1;
            } else {
                ++dropped_datagrams_;
            }
        } else {
            if (group_sockets == nullptr || group_port != header.port) {
                group_sockets = &receivers_of(connection, header.port);
                group_port = header.port;
            }
            for (RelayConnection* receiver : *group_sockets) {
                if (receiver->closing || receiver->local_mac == connection.local_mac) continue;
                deliver(connection, *receiver, payload, header.length);
                ++deliveries;
            }
        }
        spent_units += std::max(deliveries, 1);
        spent_bytes += frame_size * static_cast<std::size_t>(std::max(deliveries, 1));
        position += frame_size;
        if (deliveries == 0 && count_nowhere(connection)) {
            closed = true;
            break;
        }
    }
    pass_units_left_ -= spent_units;
    pass_bytes_left_ -= static_cast<int64_t>(spent_bytes);
    if (closed) return;
    if (position >= kRelayReadPause || position * 2 >= size) {
        connection.input.erase(0, position);
        connection.handled = 0;
    } else {
        connection.handled = position;
    }
}

const std::vector<RelayConnection*>& ServerCore::receivers_of(const RelayConnection& sender, uint16_t port) {
    static const std::vector<RelayConnection*> none;
    const MatchConnection* player = player_with_mac(sender.local_mac);
    if (player == nullptr || !player->group) return none;
    const std::string key = group_key(player->product, *player->group);
    auto [entry, made] = receivers_.try_emplace({key, port});
    if (!made) return entry->second;
    // The members' datagram sockets on the port, in member order. Every change of a
    // group, a login or a datagram socket empties this cache.
    const auto ids = group_members_.find(key);
    if (ids == group_members_.end()) return entry->second;
    for (const int id : ids->second) {
        const auto member = match_.find(id);
        if (member == match_.end()) continue;
        const MatchConnection& other = member->second;
        if (!other.logged_in || other.closing || other.group != player->group || other.product != player->product) {
            continue;
        }
        // The sender itself stays in: the list is shared by every sender of the group.
        RelayConnection* receiver = open_socket(datagram_sockets_, other.mac, port, RelayState::datagram);
        if (receiver != nullptr) entry->second.push_back(receiver);
    }
    return entry->second;
}

bool ServerCore::count_nowhere(RelayConnection& connection) {
    // A sliding window of whole seconds: bursts cannot slip between the seconds it counts.
    constexpr int64_t kBuckets = kNowhereSeconds + 1;
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    auto bucket = [&](int64_t s) -> int64_t& { return connection.nowhere_counts[static_cast<std::size_t>(((s % kBuckets) + kBuckets) % kBuckets)]; };
    if (second != connection.nowhere_second) {
        if (!connection.nowhere_started || second - connection.nowhere_second >= kBuckets) {
            connection.nowhere_counts.fill(0);
            connection.nowhere_first_second = second;
        } else {
            for (int64_t s = connection.nowhere_second + 1; s <= second; ++s) bucket(s) = 0;
        }
        connection.nowhere_started = true;
        connection.nowhere_second = second;
        int64_t window = 0;  // the kNowhereSeconds whole seconds before this one
        for (int64_t s = second - kNowhereSeconds; s < second; ++s) window += bucket(s);
        // Judged once the window has seen kNowhereSeconds whole seconds of this run.
        if (second - connection.nowhere_first_second >= kNowhereSeconds &&
            window > kNowherePerSecond * kNowhereSeconds) {
            log_relay("closing datagram socket " + socket_text(connection.local_mac, connection.local_port) + ": over " +
                      std::to_string(kNowherePerSecond) + " datagrams a second to nobody for " +
                      std::to_string(kNowhereSeconds) + " s");
            connection.closing = true;
            connection.input.clear();
            connection.handled = 0;
            return true;
        }
    }
    ++bucket(second);
    return false;
}

void ServerCore::deliver(const RelayConnection& sender, RelayConnection& receiver, const uint8_t* payload,
                         uint32_t length) {
    if (receiver.output.size() > kBacklogLimit) {
        ++dropped_datagrams_;
        return;
    }
    receiver.output.append(wire::frame_header(sender.local_mac, sender.local_port, length));
    receiver.output.append(std::string_view(reinterpret_cast<const char*>(payload), length));
    ++relayed_packets_;
    relayed_bytes_ += length;
}

void ServerCore::forward_blocks(RelayConnection& sender) {
    RelayConnection* peer = relay_by_id(sender.peer);
    if (peer == nullptr || peer->closing || sender.input.size() < 4) return;
    const uint8_t* data = bytes_of(sender.input);
    const std::size_t size = sender.input.size();
    std::size_t position = 0;
    for (int blocks = 0; peer->output.size() <= kBacklogLimit; ++blocks) {
        const uint32_t length = wire::read_u32(data + position);
        if (length > wire::kMaxStreamBlock) {
            log_relay("closing a stream of " + format_mac(sender.local_mac) + ": oversized block");
            sender.closing = true;
            sender.input.clear();
            return;
        }
        if (size - position < 4 + static_cast<std::size_t>(length)) break;
        if (blocks >= units_share_ || (position > 0 && position + 4 + length > bytes_share_)) {
            unhandled_input_ = true;
            break;
        }
        peer->output.append(std::string_view(reinterpret_cast<const char*>(data + position), 4 + static_cast<std::size_t>(length)));
        ++relayed_packets_;
        relayed_bytes_ += length;
        --pass_units_left_;
        pass_bytes_left_ -= 4 + static_cast<int64_t>(length);
        position += 4 + static_cast<std::size_t>(length);
        if (size - position < 4) break;
    }
    sender.input.erase(0, position);
}

void ServerCore::offer(RelayConnection& connection, ServerTime now) {
    if (connection.offered) return;
    RelayConnection* listener =
        open_socket(listeners_, connection.remote_mac, connection.remote_port, RelayState::listener);
    if (listener == nullptr) return;
    listener->output.append(wire::stream_notice(connection.local_mac, connection.local_port));
    connection.offered = true;
    connection.offered_at = now;
    log_relay("stream request " + socket_text(connection.local_mac, connection.local_port) + " -> " +
              socket_text(connection.remote_mac, connection.remote_port));
}

}  // namespace halvard::adhoc
