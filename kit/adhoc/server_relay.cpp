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
    for (const auto& [id, player] : match_) {
        if (player.logged_in && !player.closing && player.mac == mac) return &player;
    }
    return nullptr;
}

void ServerCore::handle_relay(ServerTime now) {
    now_ = now;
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
    bool owner_found = false;
    for (const auto& [id, player] : match_) {
        if (player.logged_in && !player.closing && player.mac == init.local_mac && player.host == connection.host) {
            owner_found = true;
            break;
        }
    }
    if (!owner_found) {
        connection.closing = true;
        return;
    }
    connection.local_mac = init.local_mac;
    connection.local_port = init.local_port;
    connection.remote_mac = init.remote_mac;
    connection.remote_port = init.remote_port;
    const std::string local = socket_text(init.local_mac, init.local_port);
    auto close_same_kind = [&](RelayState kind) {
        for (auto& [id, other] : relay_) {
            if (&other != &connection && !other.closing && other.kind == kind && other.local_mac == init.local_mac &&
                other.local_port == init.local_port) {
                other.closing = true;
            }
        }
    };
    switch (init.kind) {
    case wire::kPdpBind:
        close_same_kind(RelayState::datagram);
        connection.kind = RelayState::datagram;
        log_relay("datagram socket " + local);
        break;
    case wire::kPtpListen:
        close_same_kind(RelayState::listener);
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
    const uint8_t* data = bytes_of(connection.input);
    const std::size_t size = connection.input.size();
    std::size_t position = 0;
    while (size - position >= wire::kFrameHeaderSize) {
        const wire::FrameHeader header = wire::read_frame_header(data + position);
        // Checked before the length waits for anything.
        if (header.length > wire::kMaxDatagram) {
            log_relay("closing datagram socket " + socket_text(connection.local_mac, connection.local_port) +
                      ": oversized datagram");
            connection.closing = true;
            connection.input.clear();
            return;
        }
        if (size - position < wire::kFrameHeaderSize + header.length) break;
        const uint8_t* payload = data + position + wire::kFrameHeaderSize;
        if (header.mac != kBroadcastMac) {
            RelayConnection* receiver = nullptr;
            for (auto& [id, other] : relay_) {
                if (&other != &connection && !other.closing && other.kind == RelayState::datagram &&
                    other.local_mac == header.mac && other.local_port == header.port) {
                    receiver = &other;
                    break;
                }
            }
            if (receiver != nullptr) {
                deliver(connection, *receiver, payload, header.length);
            } else {
                ++dropped_datagrams_;
            }
        } else {
            const MatchConnection* sender = player_with_mac(connection.local_mac);
            for (auto& [id, other] : relay_) {
                if (&other == &connection || other.closing || other.kind != RelayState::datagram ||
                    other.local_port != header.port || other.local_mac == connection.local_mac) {
                    continue;
                }
                const MatchConnection* receiver = player_with_mac(other.local_mac);
                if (sender != nullptr && receiver != nullptr && sender->group && receiver->group &&
                    *sender->group == *receiver->group && sender->product == receiver->product) {
                    deliver(connection, other, payload, header.length);
                }
            }
        }
        position += wire::kFrameHeaderSize + header.length;
    }
    connection.input.erase(0, position);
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
    while (peer->output.size() <= kBacklogLimit) {
        const uint32_t length = wire::read_u32(data + position);
        if (length > wire::kMaxStreamBlock) {
            log_relay("closing a stream of " + format_mac(sender.local_mac) + ": oversized block");
            sender.closing = true;
            sender.input.clear();
            return;
        }
        if (size - position < 4 + static_cast<std::size_t>(length)) break;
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
    for (auto& [id, listener] : relay_) {
        if (!listener.closing && listener.kind == RelayState::listener && listener.local_mac == connection.remote_mac &&
            listener.local_port == connection.remote_port) {
            listener.output.append(wire::stream_notice(connection.local_mac, connection.local_port));
            connection.offered = true;
            connection.offered_at = now;
            log_relay("stream request " + socket_text(connection.local_mac, connection.local_port) + " -> " +
                      socket_text(connection.remote_mac, connection.remote_port));
            return;
        }
    }
}

}  // namespace halvard::adhoc
