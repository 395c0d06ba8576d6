// The game's requests of the ad hoc client and what a change of the group does
// to the relay links.

#include "kit/adhoc/client_core.h"

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {

// Requests from the game change fields such as group_name and scan_requested and, while logged in,
// queue a message in link.output. Made before the login, a join or scan only leaves its fields
// set, and on_logged_in sends it from them. start and stop do not close the server link
// themselves: they set drop_requested, and matchmaking_tick closes it. Outcomes go back to the
// game through events, which take_events empties. Callers hold the client mutex.
void ClientCore::send_control(const std::string& message, const std::string& description) {
    if (!link.has_socket()) return;
    link.output += message;
    log_trace("ctl " + description);
}

void ClientCore::forget_group_and_peers() {
    group.reset();
    peers.clear();
}

void ClientCore::start(const Identity& next, ClientTime now) {
    // The same identity keeps the running session untouched; after stop() it starts afresh,
    // because running is false.
    if (running && next == identity) return;
    logged_in = false;
    drop_requested = true;
    identity = next;
    running = true;
    // store_lookup compares this number, so a lookup begun for the former server cannot fill
    // addresses for the new one.
    ++generation;
    addresses.clear();
    server_address.reset();
    delay = 0;
    next_attempt = now;
    failures = 0;
    if (in_group) events.push_back(ClientEvent::disconnected);
    in_group = false;
    joined = false;
    group_name.reset();
    join_started.reset();
    lost_since.reset();
    forget_group_and_peers();
    reset_links();
    if (identity.server.empty()) {
        log_always("no ad hoc server is configured; ad hoc play is offline");
    } else {
        log_always("using ad hoc server " + log_safe(identity.server));
    }
}

void ClientCore::stop() {
    if (!running) return;
    logged_in = false;
    drop_requested = true;
    running = false;
    group_name.reset();
    join_started.reset();
    lost_since.reset();
    scan_requested = false;
    joined = false;
    in_group = false;
    forget_group_and_peers();
    for (auto& [handle, pdp] : pdp_links) pdp.closing = true;
    for (auto& [handle, ptp] : ptp_links) ptp.closing = true;
    // Events not yet taken are dropped and no disconnect is queued, unlike in start().
    events.clear();
    log_trace("stopped");
}

void ClientCore::join(const std::string& name, ClientTime now) {
    if (!running || identity.server.empty()) {
        events.push_back(ClientEvent::error);
        return;
    }
    if (in_group) {
        if (group_name && *group_name == name) {
            // Already in this group: the game still gets its event, but nothing is sent and the
            // links stay up.
            events.push_back(ClientEvent::connected);
            return;
        }
        // Queued ahead of the join below, so the server reads the leave first.
        if (logged_in) send_control(wire::leave_group(), "disconnect");
    }
    joined = false;
    in_group = false;
    forget_group_and_peers();
    reset_links();
    group_name = name;
    // The join time-out in matchmaking_tick runs from here, even while there is no login yet.
    join_started = now;
    lost_since.reset();
    if (logged_in) send_control(wire::join_group(name), "connect \"" + log_safe(name) + "\"");
}

// Raises no event, unlike lose_group, which reports a disconnect. The message and the log line
// come before the reset because both depend on group_name.
void ClientCore::leave() {
    if (logged_in && group_name) send_control(wire::leave_group(), "disconnect");
    if (group_name) {
        log_always("left group " + log_safe(*group_name));
        group_name.reset();
    }
    join_started.reset();
    lost_since.reset();
    joined = false;
    in_group = false;
    forget_group_and_peers();
    reset_links();
}

void ClientCore::scan(ClientTime now) {
    if (!running || identity.server.empty()) {
        events.push_back(ClientEvent::error);
        return;
    }
    scan_requested = true;
    scan_started = now;
    scan_partial.clear();
    if (logged_in) {
        send_control(wire::scan(), "scan");
        scan_sent = true;
    } else {
        scan_sent = false;
    }
}

void ClientCore::disconnect_now() {
    if (!in_group && !group_name) return;
    log_always("disconnecting from the group, as asked");
    if (logged_in) send_control(wire::leave_group(), "disconnect");
    lose_group();
}

void ClientCore::lose_group() {
    log_always("the group is lost; reporting a disconnect to the game");
    group_name.reset();
    join_started.reset();
    lost_since.reset();
    // A join still under way ends here without an event; the game had not been told it was
    // connected.
    if (in_group) events.push_back(ClientEvent::disconnected);
    joined = false;
    in_group = false;
    forget_group_and_peers();
    reset_links();
}

void ClientCore::reset_links() {
    for (auto& [handle, pdp] : pdp_links) {
        net::close_connection(pdp.link);
        // The rest of a half-read datagram will not come over a new connection. Whole datagrams in
        // received stay readable.
        pdp.partial.reset();
        pdp.partial_length = 0;
    }
    for (auto& [handle, ptp] : ptp_links) {
        // A listener outlives the group: it stays in state 1 and loses its link and waiting
        // streams. Other streams end, 2 becoming 4 and 3 becoming 5, while 4 and 5 stay as they
        // are.
        if (ptp.kind == 0) {
            net::close_connection(ptp.link);
            ptp.pending.clear();
            continue;
        }
        if (ptp.link.has_socket()) net::close_connection(ptp.link);
        if (ptp.state == 2) {
            ptp.state = 4;
        } else if (ptp.state == 3) {
            ptp.state = 5;
            log_trace("stream " + std::to_string(handle) + " lost with the group");
        }
    }
}

int32_t ClientCore::server_state() const {
    if (!running || identity.server.empty()) return 0;
    return logged_in ? 2 : 1;
}

std::optional<GroupInfo> ClientCore::current_group() const {
    if (!in_group) return std::nullopt;
    if (group) return group;
    // After a reconnect on_logged_in has cleared group while in_group still holds, so until the
    // server answers the name is given with a zero MAC.
    if (group_name) return GroupInfo{*group_name, Mac{}};
    return std::nullopt;
}

std::vector<Peer> ClientCore::peer_list() const {
    std::vector<Peer> out;
    if (!in_group) return out;
    out.reserve(peers.size());
    for (const auto& [mac, entry] : peers) out.push_back(entry.peer);
    return out;
}

std::vector<ClientEvent> ClientCore::take_events() {
    std::vector<ClientEvent> out;
    out.swap(events);
    return out;
}

void ClientCore::close_all() {
    net::close_connection(link);
    for (auto& [handle, pdp] : pdp_links) net::close_connection(pdp.link);
    for (auto& [handle, ptp] : ptp_links) net::close_connection(ptp.link);
}

}  // namespace halvard::adhoc
