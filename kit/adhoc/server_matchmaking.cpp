// The matchmaking service: login, groups, scans, chat and the notices of who
// is in a group.

#include <algorithm>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/server_core.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

constexpr uint32_t kLastCounterPeerId = 16777214;

// A client that lost its link tries again after at most kMaxReconnectDelayMs, and a try can
// take the 8 s connect time-out: a held MAC outlasts two such rounds.
static_assert(kMacHeldAfterDrop > 2 * (std::chrono::milliseconds(kMaxReconnectDelayMs) + std::chrono::seconds(8)));

bool valid_login(const Mac& mac, const std::string& product) {
    if (product.size() != wire::kProductWidth) return false;
    for (char c : product) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return std::any_of(mac.begin() + 1, mac.end(), [](uint8_t byte) { return byte != 0; });
}

}  // namespace

std::string ServerCore::group_key(const std::string& product, const std::string& group) {
    return product + '\n' + group;
}

void ServerCore::log_match(const std::string& text) { log_limited(player_lines_, text); }

void ServerCore::log_abuse(const std::string& text) { log_limited(abuse_lines_, text); }

void ServerCore::log_limited(ConsoleRate& rate, const std::string& text) {
    // Anyone can make these lines as fast as they can connect: the console gets a
    // bounded share, the ring every one.
    if (!log_to_console_) {
        Client::log("[adhoc-server] " + text, false);
        return;
    }
    roll_abuse_window();
    Client::log("[adhoc-server] " + text, rate.admit(now_));
}

void ServerCore::roll_abuse_window() {
    for (ConsoleRate* rate : {&abuse_lines_, &player_lines_}) {
        if (const int64_t suppressed = rate->roll(now_); suppressed > 0) {
            Client::log("[adhoc-server] " + std::to_string(suppressed) + " more lines like this suppressed", true);
        }
    }
}

void ServerCore::handle_matchmaking_input(ServerTime now) {
    now_ = now;
    for (auto& [id, connection] : match_) {
        if (!connection.closing) handle_input(connection);
    }
}

void ServerCore::handle_input(MatchConnection& connection) {
    const auto* data = reinterpret_cast<const uint8_t*>(connection.input.data());
    const std::size_t size = connection.input.size();
    std::size_t position = 0;
    while (!connection.closing && position < size) {
        const uint8_t opcode = data[position];
        const std::size_t message_size = wire::client_message_size(opcode);
        const bool allowed = connection.logged_in || opcode == wire::kPing || opcode == wire::kLogin;
        if (message_size == 0 || !allowed) {
            // Fatal before the rest of the message arrives: nothing after it can be trusted.
            log_abuse("closing a connection from " + connection.host + ": unexpected opcode " + std::to_string(opcode));
            close_player(connection);
            break;
        }
        if (size - position < message_size) break;
        handle_message(connection, data + position);
        position += message_size;
    }
    if (connection.closing) {
        connection.input.clear();  // what a closing connection sent is never handled
    } else {
        connection.input.erase(0, position);
    }
}

void ServerCore::handle_message(MatchConnection& connection, const uint8_t* message) {
    switch (message[0]) {
    case wire::kPing: break;  // its arrival already moved last_received
    case wire::kLogin: login(connection, message); break;
    case wire::kJoinGroup: join(connection, wire::read_text(message + 1, wire::kGroupWidth)); break;
    case wire::kLeaveGroup: leave_group(connection); break;
    case wire::kScan: scan(connection); break;
    case wire::kChat: chat(connection, message); break;
    default: break;
    }
}

void ServerCore::login(MatchConnection& connection, const uint8_t* message) {
    if (connection.logged_in) return;
    const Mac mac = wire::read_mac(message + 1);
    const std::string name = wire::read_text(message + 7, wire::kNameWidth);
    const std::string product = wire::read_text(message + 135, wire::kProductWidth);
    if (!valid_login(mac, product)) {
        log_abuse("refused a login from " + connection.host + ": bad address or product code");
        close_player(connection);
        return;
    }
    // A MAC in use, or held for a player whose link dropped, may be taken over only from
    // the address that holds it (the player logging in again); from anywhere else it would
    // let anyone throw a player out or lock it out, and take its relay sockets.
    if (mac_held_elsewhere(mac, connection)) {
        log_abuse("refused a login from " + connection.host + ": " + format_mac(mac) +
                  " is in use from another address");
        close_player(connection);
        return;
    }
    const auto holder = player_by_mac_.find(mac);
    if (holder != player_by_mac_.end() && holder->second != connection.id) {
        const auto older = match_.find(holder->second);
        if (older != match_.end() && older->second.logged_in && !older->second.closing) {
            log_match(log_safe(older->second.name) + " logged in again; closing the older connection");
            close_player(older->second);
        }
    }
    held_macs_.erase(mac);
    player_by_mac_[mac] = connection.id;
    receivers_.clear();
    connection.logged_in = true;
    connection.mac = mac;
    connection.name = name.empty() ? format_mac(mac) : name;
    connection.product = product;
    connection.peer_id = assign_peer_id(connection);
    connection.logged_in_at = now_;
    log_match(log_safe(connection.name) + " (" + format_mac(mac) + ", " + product + ") logged in from " +
              connection.host);
}

bool ServerCore::mac_held_elsewhere(const Mac& mac, const MatchConnection& connection) {
    const auto player = player_by_mac_.find(mac);
    if (player != player_by_mac_.end() && player->second != connection.id) {
        // Closing but not yet reaped still counts: the hold starts when it is erased.
        const auto holder = match_.find(player->second);
        if (holder != match_.end() && holder->second.logged_in) return holder->second.host != connection.host;
    }
    const auto held = held_macs_.find(mac);
    return held != held_macs_.end() && now_ < held->second.until && held->second.network != connection.network;
}

void ServerCore::hold_mac(const Mac& mac, const std::string& network) {
    // Bounded however fast players come and go. Past a bound the new hold is not made:
    // evicting the oldest would let anyone's throw-away logins flush a dropped player's hold.
    held_macs_.erase(mac);
    if (held_macs_.size() >= kMaxHeldMacs) {
        std::erase_if(held_macs_, [&](const auto& entry) { return !(now_ < entry.second.until); });
        if (held_macs_.size() >= kMaxHeldMacs) return;
    }
    const auto from_network = static_cast<std::size_t>(std::count_if(held_macs_.begin(), held_macs_.end(), [&](const auto& entry) {
        return entry.second.network == network && now_ < entry.second.until;
    }));
    if (from_network >= kMaxHeldMacsPerAddress) return;
    held_macs_.emplace(mac, HeldMac{network, now_ + kMacHeldAfterDrop});
}

void ServerCore::expire_held_macs() {
    if (now_ - held_macs_checked_ < std::chrono::seconds(1)) return;
    held_macs_checked_ = now_;
    std::erase_if(held_macs_, [&](const auto& entry) { return !(now_ < entry.second.until); });
}

void ServerCore::forget_player(const MatchConnection& player) {
    if (!player.logged_in) return;
    const auto entry = player_by_mac_.find(player.mac);
    if (entry == player_by_mac_.end() || entry->second != player.id) return;  // a newer login has it
    player_by_mac_.erase(entry);
    receivers_.clear();
    hold_mac(player.mac, player.network);
}

bool ServerCore::peer_id_taken(uint32_t id) const {
    return std::any_of(match_.begin(), match_.end(),
                       [&](const auto& entry) { return entry.second.logged_in && entry.second.peer_id == id; });
}

uint32_t ServerCore::assign_peer_id(const MatchConnection& connection) {
    const uint32_t ipv4 = connection.peer.ipv4();
    if (ipv4 != 0 && (ipv4 >> 24) != 127) {
        // On the wire the octets travel in their usual order: the first octet is the low byte.
        const uint32_t id = (ipv4 >> 24) | ((ipv4 >> 8) & 0xFF00) | ((ipv4 << 8) & 0xFF0000) | (ipv4 << 24);
        if (!peer_id_taken(id)) return id;
    }
    for (;;) {
        const uint32_t id = next_peer_id_;
        next_peer_id_ = next_peer_id_ >= kLastCounterPeerId ? 1 : next_peer_id_ + 1;
        if (!peer_id_taken(id)) return id;
    }
}

std::vector<MatchConnection*> ServerCore::members(const MatchConnection& self, const std::string& product,
                                                  const std::string& group) {
    std::vector<MatchConnection*> found;
    const auto ids = group_members_.find(group_key(product, group));
    if (ids == group_members_.end()) return found;
    for (const int id : ids->second) {  // ids ascend: connection order
        const auto it = match_.find(id);
        if (it == match_.end()) continue;
        MatchConnection& other = it->second;
        if (&other == &self || !other.logged_in || other.closing || !other.group) continue;
        if (*other.group == group && other.product == product) found.push_back(&other);
    }
    return found;
}

void ServerCore::join(MatchConnection& connection, const std::string& group) {
    leave_group(connection);
    const std::string key = group_key(connection.product, group);
    auto found = groups_.find(key);
    if (found == groups_.end()) found = groups_.emplace(key, connection.mac).first;
    const Mac bssid = found->second;
    for (MatchConnection* member : members(connection, connection.product, group)) {
        queue(*member, wire::peer_joined(connection.name, connection.mac, connection.peer_id));
        if (!connection.closing) queue(connection, wire::peer_joined(member->name, member->mac, member->peer_id));
    }
    connection.group = group;
    group_members_[key].insert(connection.id);
    receivers_.clear();
    if (!connection.closing) queue(connection, wire::group_bssid(bssid));
    log_match(log_safe(connection.name) + " joined group " + log_safe(group));
    // A joiner closed while being told of the members leaves at once, so no group is left
    // without a member that stays.
    if (connection.closing) leave_group(connection);
}

void ServerCore::scan(MatchConnection& connection) {
    const std::string prefix = connection.product + '\n';
    for (auto it = groups_.lower_bound(prefix); it != groups_.end() && it->first.starts_with(prefix); ++it) {
        if (connection.closing) return;
        queue(connection, wire::group_found(it->first.substr(prefix.size()), it->second));
    }
    if (!connection.closing) queue(connection, wire::scan_done());
}

void ServerCore::chat(MatchConnection& connection, const uint8_t* message) {
    if (!connection.group) return;
    if (now_ - connection.chat_window >= std::chrono::seconds(1)) {
        connection.chat_window = now_;
        connection.chats_in_window = 0;
    }
    if (++connection.chats_in_window > kChatsPerSecond) return;
    const std::string text = wire::read_text(message + 1, wire::kChatWidth);
    const std::string group = *connection.group;
    for (MatchConnection* member : members(connection, connection.product, group)) {
        queue(*member, wire::peer_chat(text, connection.name));
    }
}

void ServerCore::queue(MatchConnection& player, const std::string& message) {
    if (player.closing) return;
    player.output.append(message);
    if (player.output.size() > kBacklogLimit) {
        log_match(log_safe(player.name) + " is not reading; disconnecting");
        close_player(player);
    }
}

void ServerCore::close_player(MatchConnection& player) {
    player.closing = true;
    player.output.clear();  // nothing queued for a closing connection is sent
    leave_group(player);
}

void ServerCore::leave_group(MatchConnection& player) {
    if (!player.group) return;
    const std::string group = *player.group;
    player.group.reset();
    receivers_.clear();
    const std::string key = group_key(player.product, group);
    if (const auto ids = group_members_.find(key); ids != group_members_.end()) {
        ids->second.erase(player.id);
        if (ids->second.empty()) group_members_.erase(ids);
    }
    const std::vector<MatchConnection*> remaining = members(player, player.product, group);
    if (remaining.empty()) {
        groups_.erase(key);
    } else {
        for (MatchConnection* member : remaining) queue(*member, wire::peer_left(player.peer_id));
    }
    log_match(log_safe(player.name) + " left group " + log_safe(group));
}

}  // namespace halvard::adhoc
