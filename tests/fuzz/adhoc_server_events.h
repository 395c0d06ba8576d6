/*
 * Turns a byte string into a sequence of calls on one ServerCore, with no socket behind its
 * connections. Each step takes an opcode byte and then the operands that opcode needs, so the same
 * input replays the same events. Between passes, events only add connections, append input, set
 * flags or advance the clock; a pass lets the core act on them, plays the part of the socket
 * writes and then checks the result. A broken promise ends in abort, which the fuzzer sees as a
 * crash.
 */
#pragma once
// Fuzz input as a script of server events on in-memory connections: accepts
// from a few addresses, bytes (raw or shaped like the wire's messages) for a
// connection, closes, connections that stop reading, clock moves and passes.
// After every pass the server's promises are checked: caps held, bounded
// outputs, no closing connection left, groups and members consistent, peer
// ids unique and stream ends paired.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "kit/adhoc/server_core.h"
#include "kit/adhoc/wire.h"

namespace adhoc_fuzz {

using namespace halvard::adhoc;

// Maps any number onto six addresses, so that accepts soon repeat a host and run into the
// per-address caps. A colon in the text selects the IPv6 branch: k = 9 gives index 3, the
// IPv4-mapped address, which is therefore passed as a sockaddr_in6.
inline net::Address address_number(unsigned k) {
    static const char* const texts[] = {"127.0.0.1", "127.0.0.2", "10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1", "192.168.1.20"};
    const char* text = texts[k % 6];
    if (std::string(text).find(':') == std::string::npos) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in.sin_addr);
        return net::Address::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// Four usable addresses and the zero one, so clashes between players are frequent: k = 7 gives a
// last byte of 3, k = 9 gives all zeros.
inline Mac mac_number(unsigned k) {
    if (k % 5 == 4) return Mac{0, 0, 0, 0, 0, 0};  // refused at login
    return Mac{2, 0, 0, 0, 0, static_cast<uint8_t>(1 + k % 5)};
}

// Holds the input cursor, the server and the clock for one run. The input is borrowed, so it must
// outlive the object.
class Script {
public:
    Script(const uint8_t* data, std::size_t size, bool relay) : data_(data), size_(size), relay_(relay) {}

    // Terminates because each step consumes at least its opcode byte. The closing pass handles and
    // checks events that came after the last scripted one.
    void run() {
        while (position_ < size_) step();
        pass();
    }

private:
    // Past the end it yields 0, so an event cut short by the end of input still gets its operands.
    uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }

    // The connection a target byte names: bit 7 picks the relay service.
    ServerConnection* target(uint8_t byte) {
        // The low seven bits wrap around the map's size, in key order: 0x85 with three relay
        // connections gives 5 % 3 = 2, the third one. Without the relay service bit 7 is ignored.
        // The pointer is for use within the current step, since a later pass may reap the
        // connection.
        if (relay_ && (byte & 0x80)) {
            auto& map = core_.relay();
            if (map.empty()) return nullptr;
            auto it = map.begin();
            std::advance(it, (byte & 0x7F) % map.size());
            return &it->second;
        }
        auto& map = core_.matchmaking();
        if (map.empty()) return nullptr;
        auto it = map.begin();
        std::advance(it, (byte & 0x7F) % map.size());
        return &it->second;
    }

    // Tells the two services apart by id alone, and the casts in reads() depend on the answer, so
    // an id must not be present in both maps.
    bool is_relay(const ServerConnection* connection) const { return core_.relay().count(connection->id) != 0; }

    bool reads(const ServerConnection& connection) const {
        if (is_relay(&connection)) return core_.wants_read(static_cast<const RelayConnection&>(connection));
        return ServerCore::wants_read(static_cast<const MatchConnection&>(connection));
    }

    // Bytes arrive only while the poll set would ask to read, at most a pass's worth.
    void receive(ServerConnection* connection, const std::string& bytes) {
        // The size is tested before appending, so input can end up past kHeldInputLimit by up to
        // one pass's worth, 131072 bytes; the relay bound in check() allows for that. Refused
        // bytes are dropped, not kept for later.
        if (connection == nullptr || !reads(*connection) || connection->input.size() >= kHeldInputLimit) return;
        connection->input.append(bytes.substr(0, 8 * 16384));
        connection->last_received = now_;
    }

    std::string shaped_match(uint8_t kind) {
        switch (kind % 6) {
        case 0: {
            // One byte sets all three fields: pick = 40 gives the MAC ending in 1, the name with
            // control characters (bit 3) and the lower-case, shorter product code (bit 5). Bit 3
            // wins over bit 4, the empty name.
            const uint8_t pick = next();
            const char* name = (pick & 8) ? "a\nb\x1b[2J" : ((pick & 16) ? "" : "player");
            return wire::login(mac_number(pick), name, (pick & 32) ? "ulus1000" : "ULUS10000");
        }
        // Only three group names, so that connections often share a group.
        case 1: return wire::join_group(std::string("G") + static_cast<char>('0' + next() % 3));
        case 2: return wire::leave_group();
        case 3: return wire::scan();
        case 4: return wire::chat(std::string(next() % 70, 'c'));
        default: return wire::ping();
        }
    }

    std::string shaped_relay(uint8_t kind) {
        switch (kind % 7) {
        case 0: {
            const uint8_t a = next(), b = next();
            return wire::relay_init(
                wire::RelayInit{static_cast<uint32_t>(a % 5), mac_number(a >> 3), static_cast<uint16_t>(b % 3),
                                mac_number(b >> 2), static_cast<uint16_t>((b >> 5) % 3)});
        }
        case 1: {
            const uint8_t a = next();
            // The value for which mac_number would give zeros becomes the broadcast address here.
            const Mac to = a % 5 == 4 ? kBroadcastMac : mac_number(a);
            return wire::datagram_frame(to, static_cast<uint16_t>((a >> 3) % 3), std::string(next(), 'd'));
        }
        case 2: return wire::stream_block(std::string(static_cast<std::size_t>(next()) * 401, 's'));
        // This case and the next two send only a header or size word announcing too much, with no
        // payload after it.
        case 3: return wire::frame_header(mac_number(1), 0, wire::kMaxDatagram + 1);
        case 4: return wire::frame_header(mac_number(1), 0, 0xFFFFFFFF);
        case 5: {
            std::string big;
            wire::append_u32(big, wire::kMaxStreamBlock + 1);
            return big;
        }
        default: return wire::frame_header(mac_number(next()), 0, wire::kMaxDatagram) + std::string(20480, 'f');
        }
    }

    void step() {
        const uint8_t op = next();
        switch (op & 7) {
        case 0: core_.accept(Service::matchmaking, -1, address_number(next()), now_); break;
        case 1:
            // Without the relay service this opcode is a second matchmaking accept.
            core_.accept(relay_ ? Service::relay : Service::matchmaking, -1, address_number(next()), now_);
            break;
        case 2: {
            ServerConnection* connection = target(next());
            const std::size_t length = std::min<std::size_t>(next(), size_ - position_);
            const std::string bytes(reinterpret_cast<const char*>(data_ + position_), length);
            position_ += length;
            receive(connection, bytes);
            break;
        }
        case 3: {
            const uint8_t pick = next();
            ServerConnection* connection = target(pick);
            if (connection == nullptr) break;
            const uint8_t kind = next();
            receive(connection, is_relay(connection) ? shaped_relay(kind) : shaped_match(kind));
            break;
        }
        case 4:
            // Only marks the connection; it stays in the map, and can still be targeted, until a
            // pass.
            if (ServerConnection* connection = target(next())) connection->lost = true;
            break;
        case 5:
            // Nothing takes an id out of this set, so the connection's output piles up from here
            // on.
            if (ServerConnection* connection = target(next())) not_reading_.insert(connection->id);
            break;
        // Moves forward by 0 to 51 seconds; events between two moves share one time.
        case 6: now_ += std::chrono::milliseconds(200 * static_cast<int>(next())); break;
        default: pass(); break;
        }
    }

    // Stands in for the socket write: a reading peer takes the whole output at once. A connection
    // due to close after flushing is marked closing only once its output is empty, so one that
    // does not read keeps waiting here.
    void drain(ServerConnection& connection) {
        if (connection.closing) return;
        if (!not_reading_.count(connection.id)) connection.output.clear();
        if (connection.output.empty() && connection.close_after_flush) connection.closing = true;
    }

    void pass() {
        core_.handle(now_);
        core_.reap();
        for (auto& [id, connection] : core_.matchmaking()) drain(connection);
        for (auto& [id, connection] : core_.relay()) drain(connection);
        // drain() may have just marked connections as closing, and check() aborts on any that
        // remain.
        core_.reap();
        check();
    }

    void check() const {
        const auto& match = core_.matchmaking();
        const auto& relay = core_.relay();
        if (match.size() > kMaxMatchConnections || relay.size() > kMaxRelayConnections) std::abort();
        std::map<std::string, std::size_t> match_per_host, relay_per_host;
        std::set<uint32_t> peer_ids;
        std::map<std::string, std::size_t> members;
        for (const auto& [id, c] : match) {
            if (c.closing) std::abort();
            // Leaves room for one peer chat message on top of the backlog limit.
            if (c.output.size() > kBacklogLimit + wire::kPeerChatSize) std::abort();
            if (c.input.size() > kBacklogLimit + 8 * 16384) std::abort();
            if (++match_per_host[c.host] > kMaxMatchPerAddress) std::abort();
            if (c.logged_in && !peer_ids.insert(c.peer_id).second) std::abort();
            if (c.group) {
                if (!c.logged_in) std::abort();
                const std::string key = c.product + '\n' + *c.group;
                // Together with the loop over groups below, this tests both directions: a member's
                // group must exist, and a group must have a member.
                if (!core_.groups().count(key)) std::abort();
                ++members[key];
            }
        }
        for (const auto& [key, mac] : core_.groups()) {
            if (!members.count(key)) std::abort();
        }
        for (const auto& [id, c] : relay) {
            if (c.closing) std::abort();
            if (++relay_per_host[c.host] > kMaxRelayPerAddress) std::abort();
            if (c.input.size() > kHeldInputLimit + 8 * 16384) std::abort();
            if (c.kind == RelayState::awaiting_init && c.input.size() >= wire::kRelayInitSize + 8 * 16384) std::abort();
            // Zero means unpaired. Otherwise the link must be mutual: if 7 names 9, then 9 must
            // still exist and name 7, and a connection may not name itself.
            if (c.peer != 0) {
                const auto other = relay.find(c.peer);
                if (other == relay.end() || other->second.peer != id || other->first == id) std::abort();
            }
        }
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool relay_;
    ServerCore core_;
    ServerTime now_{};
    std::set<int> not_reading_;
};

}  // namespace adhoc_fuzz
