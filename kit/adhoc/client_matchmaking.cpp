// The server link of the ad hoc client: the server text, the lookup's result,
// connect, login, PING, the back-off, the join and scan time-outs and the
// server's messages.

#include <algorithm>
#include <cstdlib>
#include <sys/socket.h>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

// Drives the server link from the network thread as a small state machine. matchmaking_tick first
// handles requested drops and reconnects, then the time-outs, and last the link itself: failed,
// open, or due for a new attempt. An open link is logged in and pinged, and dispatch_control cuts
// its input into messages for handle_control, which updates peers, scan results and the group.
// lose_connection and store_lookup share one back-off in delay and next_attempt. The order in the
// tick matters, because earlier steps clear state that later ones test.
constexpr auto kJoinTimeout = std::chrono::seconds(15);
constexpr auto kScanTimeout = std::chrono::seconds(15);
// How long a group outlasts a lost server link. With waits of 500, 1000, 2000 and 4000 ms,
// attempts that fail at once fall at 0.5, 1.5, 3.5 and 7.5 s, so four fit into the grace period.
constexpr auto kGroupGrace = std::chrono::seconds(10);
constexpr auto kPingInterval = std::chrono::seconds(2);

// Skips leading blanks and one plus sign, then reads digits and ignores what follows: " +8080x"
// gives 8080. No digits, zero or a value above 65535 gives the default port.
uint16_t read_port_text(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        digits = true;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested after each digit, so a long row of digits stops early and cannot overflow value.
        if (value > 65535) return 27312;
        ++i;
    }
    if (!digits || value == 0) return 27312;
    return static_cast<uint16_t>(value);
}

uint64_t whole_ms(ClientTime time) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

}  // namespace

// Accepts "[::1]:5000" (host "::1", port 5000), "host:5000" and a bare host. Text with several
// colons and no brackets, such as "fe80::1", is taken whole as the host, since no colon can be
// told to be the port's.
ServerTarget parse_server_text(const std::string& text) {
    ServerTarget target;
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            target.host = text;
        } else {
            target.host = text.substr(1, close - 1);
            // For "[::1]:" the start equals the text's length, which substr allows; the port text
            // is then empty and the default applies.
            if (close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        target.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    } else {
        target.host = text;
    }
    target.port = port_text.empty() ? 27312 : read_port_text(port_text);
    // The relay listens one port higher; 65535 + 1 would wrap to 0 in 16 bits, so that case takes
    // the default relay port.
    target.relay_port = target.port == 65535 ? 27313 : static_cast<uint16_t>(target.port + 1);
    return target;
}

void ClientCore::store_lookup(uint64_t lookup_generation, const std::string& host, std::vector<net::Address> found,
                              ClientTime now) {
    // Cleared even for an outdated result, because matchmaking_tick does not connect while a
    // lookup is marked as running.
    resolving = false;
    if (lookup_generation != generation) return;
    if (!found.empty()) {
        // IPv4 addresses are tried first; the stable sort keeps the lookup's order within each
        // group.
        std::stable_sort(found.begin(), found.end(), [](const net::Address& a, const net::Address& b) {
            return a.family() == AF_INET && b.family() != AF_INET;
        });
        addresses = std::move(found);
        next_address = 0;
        return;
    }
    const uint32_t before = failures;
    ++failures;
    // Logs the first failure and then each tenth, so a long outage does not flood the log.
    if (before == 0 || failures % 10 == 0) log_always("cannot resolve the ad hoc server " + log_safe(host));
    // The wait doubles up to the maximum: 500, 1000, 2000, 4000, 8000, 8000 ms. A login sets it
    // back to 0.
    delay = delay == 0 ? initial_delay : std::min(2 * delay, maximum_delay);
    next_attempt = now + std::chrono::milliseconds(delay);
}

void ClientCore::lose_connection(const std::string& reason, ClientTime now) {
    last_error = reason;
    logged_in_since.reset();
    // Read before logged_in is cleared below: only the loss of a logged-in link counts as a
    // reconnect, not a failed attempt.
    if (logged_in) ++reconnects;
    if (logged_in || link.has_socket()) log_always("lost the server connection: " + reason);
    net::close_connection(link);
    logged_in = false;
    scan_sent = false;
    delay = delay == 0 ? initial_delay : std::min(2 * delay, maximum_delay);
    next_attempt = now + std::chrono::milliseconds(delay);
    log_trace("reconnecting in " + std::to_string(delay) + " ms");
    // Set only at the first loss, so further failed attempts do not extend the grace period.
    // in_group and group_name stay, which lets on_logged_in rejoin without the game noticing.
    if ((joined || in_group) && !lost_since) lost_since = now;
    joined = false;
    reset_links();
}

// Runs as soon as the login message is queued, without waiting for an answer. Join and scan are
// appended after it, so the server reads the login first.
void ClientCore::on_logged_in(ClientTime now) {
    logged_in = true;
    logged_in_since = now;
    delay = 0;
    failures = 0;
    last_ping = now;
    log_always("logged in to " + (server_address ? net::address_text(*server_address) : std::string("?")) + " as \"" +
               log_safe(identity.name) + "\" " + format_mac(identity.mac));
    if (group_name) {
        joined = false;
        // The server's answers to the new join fill the peers again; old entries would carry ids
        // from the former connection. in_group is left alone, so a rejoin raises no second
        // connected event.
        forget_group_and_peers();
        send_control(wire::join_group(*group_name), "connect \"" + log_safe(*group_name) + "\"");
    }
    if (scan_requested) {
        scan_partial.clear();
        send_control(wire::scan(), "scan");
        scan_sent = true;
    }
}

void ClientCore::matchmaking_tick(ClientTime now) {
    // Comes before the running test, so that the link is also closed after stop().
    if (drop_requested) {
        drop_requested = false;
        net::close_connection(link);
    }
    if (!running || identity.server.empty()) return;
    if (reconnect_requested) {
        reconnect_requested = false;
        if (link.has_socket()) {
            log_always("reconnecting now, as asked");
            lose_connection("reconnect requested", now);
        }
        // Overrides the back-off that lose_connection has just set. Clearing the addresses holds
        // the next connect back until a new lookup has delivered some.
        delay = 0;
        next_attempt = now;
        addresses.clear();
    }
    if (join_started && !in_group && now - *join_started > kJoinTimeout) {
        log_always("could not join group " + (group_name ? log_safe(*group_name) : std::string("?")) +
                   ": the server did not answer");
        events.push_back(ClientEvent::error);
        // Withdraws the request at the server; should its answer still arrive, handle_control
        // ignores it because group_name is empty.
        if (logged_in && group_name) send_control(wire::leave_group(), "disconnect");
        group_name.reset();
        join_started.reset();
        joined = false;
        forget_group_and_peers();
    }
    if (scan_requested && scan_started && now - *scan_started > kScanTimeout) {
        log_always("scan failed: the server did not answer");
        events.push_back(ClientEvent::error);
        scan_requested = false;
        scan_sent = false;
        scan_started.reset();
    }
    // Tested before any new attempt in this tick, so an expired group is not joined again.
    if (lost_since && now - *lost_since > kGroupGrace) lose_group();

    if (link.failed) {
        link.failed = false;
        // Messages that arrived before the link broke are still applied; lose_connection then
        // closes it.
        if (!link.input.empty()) dispatch_control(now);
        ++failures;
        // The next attempt uses the next address, going from the last back to the first: with
        // three addresses, 2 becomes 0. The test for an empty list avoids a division by zero.
        next_address = addresses.empty() ? 0 : (next_address + 1) % addresses.size();
        lose_connection(logged_in ? "closed" : "could not connect", now);
        if (failures == 1 || failures % 10 == 0) {
            log_always("cannot reach the ad hoc server " + log_safe(identity.server) + " (attempt " +
                       std::to_string(failures) + ")");
        }
    } else if (link.has_socket()) {
        if (link.connected && !logged_in) {
            send_control(wire::login(identity.mac, identity.name, identity.product),
                         "login " + format_mac(identity.mac) + " \"" + log_safe(identity.name) + "\" " +
                             log_safe(identity.product));
            on_logged_in(now);
        }
        if (logged_in) {
            if (now - last_ping >= kPingInterval) {
                // on_logged_in sets last_ping too, so the first ping goes out one interval after
                // the login.
                last_ping = now;
                link.output += wire::ping();
            }
            if (scan_requested && !scan_sent) {
                scan_partial.clear();
                send_control(wire::scan(), "scan");
                scan_sent = true;
            }
        }
    } else if (!resolving && now >= next_attempt && !addresses.empty()) {
        const net::Address& address = addresses[next_address % addresses.size()];
        log_trace("connecting to " + net::address_text(address));
        if (net::connect_nonblocking(link, address, now)) server_address = address;
    }
}

void ClientCore::dispatch_control(ClientTime now) {
    std::size_t at = 0;
    const std::string& input = link.input;
    while (at < input.size()) {
        const uint8_t opcode = static_cast<uint8_t>(input[at]);
        // A message's length follows from its opcode alone, so after an unknown one the start of
        // the next message cannot be found and the connection has to be given up.
        if (opcode > 7 || opcode == 1) {
            if (const int64_t suppressed = protocol_lines.roll(now); suppressed > 0) {
                log_always(std::to_string(suppressed) + " more lines like this suppressed");
            }
            const std::string line =
                "the server sent an unknown adhocctl opcode " + std::to_string(opcode) + "; reconnecting";
            if (protocol_lines.admit(now)) {
                log_always(line);
            } else {
                Client::log("[adhoc] " + line, false);
            }
            link.input.clear();
            lose_connection("protocol error", now);
            // input refers to link.input, which was just cleared, so the loop must not go on with
            // the old position.
            return;
        }
        const std::size_t size = wire::server_message_size(opcode);
        // An incomplete message stays in the buffer until the rest arrives. handle_control reads
        // at fixed offsets without checks of its own and relies on this test.
        if (input.size() - at < size) break;
        handle_control(reinterpret_cast<const uint8_t*>(input.data() + at), now);
        at += size;
    }
    link.input.erase(0, at);
}

void ClientCore::note_heard(const Mac& mac, ClientTime now) {
    auto found = heard.find(mac);
    if (found != heard.end()) {
        found->second = now;
        return;
    }
    // Only a new MAC can push out another: at the cap, the one heard longest ago is found by a
    // full pass and removed.
    if (heard.size() >= kMaxHeard) {
        auto oldest = heard.begin();
        for (auto it = heard.begin(); it != heard.end(); ++it) {
            if (it->second < oldest->second) oldest = it;
        }
        heard.erase(oldest);
    }
    heard.emplace(mac, now);
}

void ClientCore::handle_control(const uint8_t* message, ClientTime now) {
    switch (message[0]) {
    case wire::kPing:
        return;
    case wire::kPeerJoined: {
        const std::string name = wire::read_text(message + 1, wire::kNameWidth);
        // The name starts at byte 1, the MAC at 129 and the id at 135, directly after the six MAC
        // bytes.
        const Mac mac = wire::read_mac(message + 129);
        const uint32_t id = wire::read_u32(message + 135);
        log_trace("ctl < connect peer " + format_mac(mac) + " \"" + log_safe(name) + "\" id " + std::to_string(id));
        // The player's own entry is left out, so peers holds only others.
        if (mac == identity.mac) return;
        auto found = peers.find(mac);
        if (found == peers.end()) {
            // The cap stops new entries only; a known peer is still updated below.
            if (peers.size() >= kMaxPeers) {
                if (!peer_cap_logged_) {
                    peer_cap_logged_ = true;
                    log_always("the server named more than " + std::to_string(kMaxPeers) +
                               " peers; further ones are ignored");
                }
                return;
            }
            log_always("peer joined: " + log_safe(name));
            found = peers.emplace(mac, PeerEntry{}).first;
        }
        // A repeated join of a known MAC replaces name, id and join time without a second "peer
        // joined" line.
        found->second.peer = Peer{mac, name, whole_ms(now)};
        found->second.id = id;
        return;
    }
    case wire::kPeerLeft: {
        const uint32_t id = wire::read_u32(message + 1);
        log_trace("ctl < disconnect peer id " + std::to_string(id));
        // The message carries only the id while the map is keyed by MAC, hence the search. Erasing
        // invalidates the iterator, so the loop ends there.
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (it->second.id != id) continue;
            log_always("peer left: " + log_safe(it->second.peer.name));
            peers.erase(it);
            break;
        }
        return;
    }
    case wire::kGroupFound: {
        GroupInfo found{wire::read_text(message + 1, wire::kGroupWidth), wire::read_mac(message + 9)};
        log_trace("ctl < scan result \"" + log_safe(found.name) + "\" host " + format_mac(found.bssid));
        if (scan_partial.size() < kMaxScanResults) scan_partial.push_back(std::move(found));
        return;
    }
    case wire::kScanDone:
        log_trace("ctl < scan complete, " + std::to_string(scan_partial.size()) + " groups");
        // The list is replaced before the event is queued, so a game reacting to it reads the new
        // results. Until then scan_results keeps the previous scan.
        scan_results = std::move(scan_partial);
        scan_partial.clear();
        // After a time-out the request is gone: a late answer still updates the list but raises no
        // event.
        if (scan_requested) events.push_back(ClientEvent::scan_complete);
        scan_requested = false;
        scan_sent = false;
        scan_started.reset();
        return;
    case wire::kGroupBssid: {
        const Mac bssid = wire::read_mac(message + 1);
        log_trace("ctl < connect bssid " + format_mac(bssid));
        // The join was given up or the group left in the meantime, so the answer no longer
        // applies.
        if (!group_name) return;
        joined = true;
        group = GroupInfo{*group_name, bssid};
        join_started.reset();
        if (lost_since) {
            log_always("rejoined group " + log_safe(*group_name) + " after reconnecting");
            lost_since.reset();
        }
        // Still true when rejoining within the grace period; the connected event is thus raised
        // only on first entry.
        if (!in_group) {
            log_always("joined group " + log_safe(*group_name));
            in_group = true;
            events.push_back(ClientEvent::connected);
        }
        return;
    }
    case wire::kPeerChat:
        log_trace("ctl < chat (ignored)");
        return;
    default:
        return;
    }
}

}  // namespace halvard::adhoc
