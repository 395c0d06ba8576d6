// The relay service: datagram sockets, broadcasts within a group, and stream
// sockets joined into pairs whose blocks pass through unchanged.

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/server_core.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

void log_relay(const std::string& text) { Client::log("[adhoc-server] " + text, false); }

std::string socket_text(const Mac& mac, uint16_t port) { return format_mac(mac) + " port " + std::to_string(port); }

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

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
    for (auto& [id, connection] : relay_) {
        if (connection.closing) continue;
        if (connection.kind == RelayState::awaiting_init) {
            if (connection.input.size() < wire::kRelayInitSize) continue;
            handle_init(connection, now);
            if (connection.closing) continue;
        }
        switch (connection.kind) {
        case RelayState::connecting:
        case RelayState::accepting:
            if (connection.peer != 0) forward_blocks(connection);
            break;
        case RelayState::listener: connection.input.clear(); break;
        case RelayState::datagram: handle_frames(connection); break;
        case RelayState::awaiting_init: break;
        }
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
        return;
    }
    const uint8_t* data = bytes_of(connection.input);
    const std::size_t size = connection.input.size();
    std::size_t position = 0;
    for (int frames = 0; size - position >= wire::kFrameHeaderSize; ++frames) {
        const wire::FrameHeader header = wire::read_frame_header(data + position);
        // Checked before the length waits for anything.
        if (header.length > wire::kMaxDatagram) {
            log_relay("closing datagram socket " + socket_text(connection.local_mac, connection.local_port) +
                      ": oversized datagram");
            connection.closing = true;
            connection.input.clear();
            return;
        }
        const std::size_t frame_size = wire::kFrameHeaderSize + header.length;
        if (size - position < frame_size) break;
        // This connection's share of the pass is used up: the rest waits for the next one.
        if (frames == kRelayFramesPerPass || (position > 0 && position + frame_size > kRelayBytesPerPass)) {
            unhandled_input_ = true;
            break;
        }
        const uint8_t* payload = data + position + wire::kFrameHeaderSize;
        bool reached = false;
        if (header.mac != kBroadcastMac) {
            RelayConnection* receiver = open_socket(datagram_sockets_, header.mac, header.port, RelayState::datagram);
            if (receiver != nullptr && receiver != &connection) {
                deliver(connection, *receiver, payload, header.length);
                reached = true;
            } else {
                ++dropped_datagrams_;
            }
        } else if (const MatchConnection* sender = player_with_mac(connection.local_mac); sender && sender->group) {
            // The sender's group members, each looked up by MAC and port.
            const auto ids = group_members_.find(group_key(sender->product, *sender->group));
            if (ids != group_members_.end()) {
                for (const int id : ids->second) {
                    const auto member = match_.find(id);
                    if (member == match_.end()) continue;
                    const MatchConnection& player = member->second;
                    if (!player.logged_in || player.closing || player.mac == connection.local_mac || !player.group ||
                        *player.group != *sender->group || player.product != sender->product) {
                        continue;
                    }
                    RelayConnection* receiver =
                        open_socket(datagram_sockets_, player.mac, header.port, RelayState::datagram);
                    if (receiver == nullptr || receiver == &connection) continue;
                    deliver(connection, *receiver, payload, header.length);
                    reached = true;
                }
            }
        }
        position += frame_size;
        if (!reached && count_nowhere(connection)) return;
    }
    connection.input.erase(0, position);
}

bool ServerCore::count_nowhere(RelayConnection& connection) {
    if (now_ - connection.nowhere_since >= std::chrono::seconds(1)) {
        // The second that just ended counts only when it was full and followed at once.
        const bool kept_on = connection.nowhere_count > kNowherePerSecond &&
                             now_ - connection.nowhere_since < std::chrono::seconds(2);
        connection.nowhere_seconds = kept_on ? connection.nowhere_seconds + 1 : 0;
        connection.nowhere_since = now_;
        connection.nowhere_count = 0;
    }
    ++connection.nowhere_count;
    if (connection.nowhere_seconds < kNowhereSeconds) return false;
    log_relay("closing datagram socket " + socket_text(connection.local_mac, connection.local_port) + ": over " +
              std::to_string(kNowherePerSecond) + " datagrams a second to nobody for " +
              std::to_string(kNowhereSeconds) + " s");
    connection.closing = true;
    connection.input.clear();
    return true;
}

void ServerCore::deliver(const RelayConnection& sender, RelayConnection& receiver, const uint8_t* payload,
                         uint32_t length) {
    if (receiver.output.size() > kBacklogLimit) {
        ++dropped_datagrams_;
        return;
    }
    receiver.output.append(wire::frame_header(sender.local_mac, sender.local_port, length));
    receiver.output.append(reinterpret_cast<const char*>(payload), length);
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
        if (blocks == kRelayFramesPerPass || (position > 0 && position + 4 + length > kRelayBytesPerPass)) {
            unhandled_input_ = true;
            break;
        }
        peer->output.append(reinterpret_cast<const char*>(data + position), 4 + static_cast<std::size_t>(length));
        ++relayed_packets_;
        relayed_bytes_ += length;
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
