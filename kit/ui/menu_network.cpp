// The Network tab: hosting a session in this program, the addresses to give the others,
// the sessions found on the local network and the recent ones, the ad hoc switch, server
// and nickname; then the connection's status and the troubleshooting tools. Names that come
// from the network are drawn as text, never as labels.

#include "kit/ui/menu_network.h"

#include "kit/adhoc/net_address.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_network_source.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/over_game.h"
#include "kit/ui/widgets.h"
#include "kit/utility/text_input_request.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace halvard::ui {
namespace {

// The address last copied, kept between frames to confirm the copy on screen. Stopping the session
// clears it.
std::string& copied_address() {
    static std::string text;
    return text;
}
// The edit buffer of the Address row. It has to outlive the frame, as the row is drawn anew each
// time while the user types.
std::string& address_entry() {
    static std::string text;
    return text;
}
// Holds either the path of the last saved log or the message that it could not be written; both
// are shown in the Saved row.
std::string& saved_log() {
    static std::string text;
    return text;
}

// Only exactly one is singular: 0 gives "0 players", 1 gives "1 player".
std::string players_text(uint64_t count) { return std::to_string(count) + (count == 1 ? " player" : " players"); }

void info(const char* label, const std::string& text) {
    dump_row(label);
    info_row(label, text);
}

// An info row whose label comes from outside: drawn whole under a fixed identity.
void named_info(const char* id, int index, const std::string& label, const std::string& text) {
    dump_text(label);
    // The index separates rows that share an id, so two players with the same name still get
    // different identities.
    ImGui::PushID(index);
    named_info_row(id, label, text);
    ImGui::PopID();
}

// Shows one of two faces: while hosting, the addresses, players and stop button; otherwise the
// host button and the reason hosting failed. The state is read once at the top, so a button
// pressed here changes the layout at the next drawing.
void play_together(NetworkSource& net, const settings::Settings& s) {
    section("Play together");
    if (net.hosting()) {
        const adhoc::ServerStatus status = net.host_status();
        // The port is left out when it is 27312, the one the Server row assumes when none is
        // typed. A session on 27313 is shown and copied as address:27313.
        const std::string suffix = status.port == 27312 ? std::string() : ":" + std::to_string(status.port);
        info("Hosting", players_text(status.players.size()) +
                            " connected. Everyone now enters the game's online lobby and picks the same hall.");
        const std::vector<adhoc::LocalAddress> addresses = net.local_addresses();
        if (addresses.empty()) info("Your addresses", "No network is connected");
        RowOptions copy;
        copy.help = "Copies this address. Players on the same network find you under Join; over a VPN without "
                    "broadcast, such as Tailscale, they type your VPN address there.";
        for (const adhoc::LocalAddress& a : addresses) {
            const std::string shown = a.address + suffix + "   " + a.label + " (" + a.interface_name + ")";
            // ImGui takes the identity from ### onwards, so it rests on the address alone and
            // survives a change of label or interface name.
            const std::string id = "###address " + a.address;
            dump_text(shown);
            if (named_button_row(id.c_str(), shown, copy, colour::text)) {
                // Kept as a string of its own, since the same text is both put on the clipboard
                // and shown in the row below the list.
                copied_address() = a.address + suffix;
                SDL_SetClipboardText(copied_address().c_str());
            }
        }
        if (!copied_address().empty()) info("Copied", copied_address());
        ImGui::PushID("hosted players");
        for (size_t i = 0; i < status.players.size(); ++i) {
            const adhoc::ServerPlayer& player = status.players[i];
            named_info("##player", static_cast<int>(i), player.name,
                       player.address + "   " + hall_text(player.group));
        }
        ImGui::PopID();
        RowOptions stop;
        stop.help = "Stops the server. Everyone in the session is disconnected, as when a connection drops.";
        // Both hosting buttons end in the same ### part, so ImGui sees one item whose text
        // changes, and the focus stays on it when hosting starts or stops.
        dump_row("Stop hosting###hosting");
        if (button_row("Stop hosting###hosting", stop, colour::warning)) {
            net.host_stop();
            // The copied address belonged to the session just stopped, so it should not be offered
            // when another is hosted.
            copied_address().clear();
        }
    } else {
        RowOptions host;
        host.help = "Runs a server in this game for the others to join: no other program, and no port forwarding "
                    "on a local network or a VPN. Everyone then enters the game's online lobby.";
        dump_row("Host a session###hosting");
        if (button_row("Host a session###hosting", host, colour::text)) net.host_start();
        // Read after the button, and shown at each drawing for as long as an error is reported and
        // no session is hosted.
        const std::string error = net.host_error();
        if (!error.empty()) info("Cannot host", error);
    }
    (void)s;
}

// Offers sessions in three ways: heard on the network, typed by address, or joined before. All
// three end in net.join with an address. Listening and the query to the recent addresses are
// requested at every drawing of the tab, with no limit on their rate here.
void join_a_session(NetworkSource& net, settings::Settings& s) {
    section("Join a session");
    net.start_listening();
    net.query(s.recent);
    // One copy serves both the list of found sessions and the check for duplicates among the
    // recent ones, so the two agree within a frame.
    const std::vector<adhoc::FoundHost> hosts = net.hosts();
    const bool hosting = net.hosting();
    const auto prefix = [&](const std::string& address) {
        // Says "Joined" only if ad hoc play is on, nothing is hosted here and the server setting
        // is exactly this text. The same host written with a name instead of its address still
        // shows "Join".
        return !hosting && s.adhoc && s.server == address ? "Joined " : "Join ";
    };
    RowOptions found;
    found.help = "A session hosted on this network. Joining it takes you out of any other; then enter the game's "
                 "online lobby.";
    for (const adhoc::FoundHost& host : hosts) {
        const std::string address = host.join_address();
        const std::string shown =
            prefix(address) + host.name + "   " + address + ", " + players_text(host.players);
        // The instance number is the identity, so a host that changes its name or player count
        // stays the same row.
        const std::string id = "###found " + std::to_string(host.instance);
        dump_text(shown);
        if (named_button_row(id.c_str(), shown, found, colour::text)) net.join(address);
    }
    if (hosts.empty()) info("On this network", "Looking for hosted sessions\xE2\x80\xA6");
    RowOptions entry;
    entry.help = "The host's address, for a VPN without broadcast such as Tailscale: the host's screen lists it. "
                 "Confirming it joins.";
    // Confirming an empty entry does nothing.
    if (text_row("join_address", "Address", address_entry(), 100, true, address_filter, entry) &&
        !address_entry().empty()) {
        // address_entry gives a reference to the buffer, so the text is copied before the buffer
        // is cleared; otherwise join would get an empty address.
        const std::string address = address_entry();
        address_entry().clear();
        net.join(address);
    }
    RowOptions recent;
    recent.help = "A session you joined before.";
    // The loop runs over a copy, so it stays valid even if joining changes the list of recent
    // sessions.
    const std::vector<std::string> recent_list = s.recent;
    for (const std::string& r : recent_list) {
        // A recent session that is also heard on the network is drawn once, in the found list. The
        // comparison is of exact text.
        bool listed = false;
        for (const adhoc::FoundHost& host : hosts)
            if (host.join_address() == r) listed = true;
        if (listed) continue;
        const std::string shown = prefix(r) + r + "   recent";
        const std::string id = "###recent " + r;
        dump_text(shown);
        if (named_button_row(id.c_str(), shown, recent, colour::text)) net.join(r);
    }
}

// Each row edits the live settings; a reported change is then saved and passed on to the network.
// Saving comes first in all three, so what is stored is what gets applied.
void ad_hoc_play(NetworkSource& net, settings::Settings& s) {
    section("Ad hoc play");
    dump_row("Ad hoc play");
    if (toggle_row("Ad hoc play", s.adhoc,
                   row_options("network.adhoc", "Multiplayer with other players. Off, the game says the wireless "
                                                "switch is off. Turning it off in a gathering hall leaves it."))) {
        // The row only reports the press; the setting is flipped here. The two text rows below
        // instead edit their strings in place.
        s.adhoc = !s.adhoc;
        settings::save();
        net.apply_settings(false);
    }
    if (text_row("server", "Server", s.server, 100, true, server_filter,
                 row_options("network.server",
                             "The session or PSP ad hoc server the game goes on line with: host name or address, "
                             "host:port if it is not on 27312. Joining fills it in; for a public server, type its "
                             "name. Applies the next time the game goes on line."))) {
        settings::save();
        net.apply_settings(false);
    }
    if (text_row("nickname", "Nickname", s.nickname, 32, true, printable_ascii,
                 row_options("network.nickname", "The name other players and the server see. Empty: the player "
                                                 "name. Applies the next time the game goes on line."))) {
        settings::save();
        net.apply_settings(false);
    }
}

// Reports without changing anything. Connection, peers, sockets and traffic come from the snapshot
// d, while hosting, discovery and hosts are asked for afresh, so after a button press the two may
// differ for one frame.
void status_section(NetworkSource& net, const settings::Settings& s, const adhoc::Diagnostics& d) {
    section("Status");
    info("Connection", connection_text(d));
    if (net.hosting()) {
        const adhoc::ServerStatus status = net.host_status();
        info("Server", "TCP " + std::to_string(status.port) + " and " + std::to_string(status.relay_port) + ", up " +
                           duration_text(static_cast<uint64_t>(std::max<int64_t>(status.uptime_ms, 0))) + ", " +
                           players_text(status.players.size()) + ", " + std::to_string(status.groups) +
                           " halls, " + std::to_string(status.relay_connections) + " relay connections, " +
                           std::to_string(status.streams) + " streams");
        info("Relayed", std::to_string(status.relayed_packets) + " packets (" +
                            byte_text(static_cast<uint64_t>(std::max<int64_t>(status.relayed_bytes, 0))) + "), " +
                            std::to_string(status.dropped_datagrams) + " datagrams dropped");
    }
    const adhoc::DiscoveryStatus discovery = net.discovery_status();
    // Listening and announcing are independent, so the second part is added whatever the first
    // says. When not listening, the source's own note is preferred to the plain "Not listening".
    std::string text;
    if (discovery.listening)
        text = "Listening on UDP 27314, " + std::to_string(discovery.hosts_heard) + " hosts heard";
    else
        text = discovery.listen_note.empty() ? std::string("Not listening") : discovery.listen_note;
    if (discovery.announcing)
        text += "; announcing " + discovery.announce_note + ", " + std::to_string(discovery.announcements_sent) +
                " sent, " + std::to_string(discovery.queries_answered) + " queries answered";
    info("Discovery", text);
    const std::vector<adhoc::FoundHost> hosts = net.hosts();
    // Found hosts, peers and sockets each number their rows from 0; a scope for each list keeps
    // equal numbers from colliding.
    ImGui::PushID("found hosts");
    for (size_t i = 0; i < hosts.size(); ++i) {
        const adhoc::FoundHost& h = hosts[i];
        named_info("##host", static_cast<int>(i), "Host " + h.name,
                   h.join_address() + ", " + players_text(h.players) + ", " + h.product + ", heard " +
                       duration_text(static_cast<uint64_t>(std::max<int64_t>(h.age_ms, 0))) + " ago");
    }
    ImGui::PopID();
    if (!d.server_address.empty()) info("Server address", d.server_address);
    // No address is stored until one has been made up, and the row says so. The name is added only
    // if the diagnostics have one.
    std::string you = s.mac.empty() ? std::string("address made up on first use") : s.mac;
    if (!d.name.empty()) you += "   " + d.name;
    info("You", you);
    info("Group", group_text(d));
    ImGui::PushID("peers");
    for (size_t i = 0; i < d.peers.size(); ++i) {
        const adhoc::PeerDiagnostics& p = d.peers[i];
        // A peer may have no name yet, or may never have been heard; heard is optional and is read
        // only when it holds a value.
        named_info("##peer", static_cast<int>(i), p.name.empty() ? std::string("Player") : p.name,
                   adhoc::format_mac(p.mac) + "   " +
                       (p.heard ? "heard " + duration_text(*p.heard) + " ago" : std::string("not heard yet")));
    }
    ImGui::PopID();
    ImGui::PushID("sockets");
    for (size_t i = 0; i < d.sockets.size(); ++i) {
        const adhoc::SocketDiagnostics& k = d.sockets[i];
        std::string value = k.state;
        if (k.has_peer) value += "   " + adhoc::format_mac(k.peer_mac) + " port " + std::to_string(k.peer_port);
        named_info("##socket", static_cast<int>(i), k.kind + " " + std::to_string(k.port), value);
    }
    ImGui::PopID();
    // Without open sockets the row would read "0 of 0 up", so it is left out.
    if (d.sockets_open != 0)
        info("Relay links", std::to_string(d.links_up) + " of " + std::to_string(d.sockets_open) + " up");
    // The values are passed by position: packets in, packets out, bytes in, bytes out. The row
    // below must keep the same order.
    info("Per second", traffic_text({d.packets_in_per_second, d.packets_out_per_second, d.bytes_in_per_second,
                                     d.bytes_out_per_second}));
    info("Since start", traffic_text({d.packets_in, d.packets_out, d.bytes_in, d.bytes_out}));
    info("Problems", std::to_string(d.dropped) + " datagrams dropped, " + std::to_string(d.timeouts) +
                         " calls timed out, " + std::to_string(d.reconnects) + " reconnections");
}

// Switches for watching the connection, a log to save, and buttons that act on it at once. Which
// buttons are enabled depends on the snapshot d, so it follows a press only at the next drawing.
void troubleshooting(NetworkSource& net, settings::Settings& s, const adhoc::Diagnostics& d) {
    section("Troubleshooting");
    RowOptions overlay;
    overlay.help = "A small panel over the game with the connection, the group and the traffic.";
    dump_row("Network overlay");
    // Flipped through the reference that network_overlay returns; no settings are saved for it
    // here.
    if (toggle_row("Network overlay", network_overlay(), overlay)) network_overlay() = !network_overlay();
    RowOptions trace;
    trace.help = "The same as <prefix>_TRACE_ADHOC=1: every ad hoc call and packet header goes to the console and "
                 "to the network log. Busy; for finding a problem.";
    dump_row("Log every call and packet");
    if (toggle_row("Log every call and packet", net.tracing(), trace)) net.set_tracing(!net.tracing());
    RowOptions save;
    save.help = "Writes the recent network log and this page's state to a file in the data folder's logs folder, "
                "to send with a problem report.";
    dump_row("Save network log");
    if (button_row("Save network log", save, colour::text)) {
        std::filesystem::path folder;
        // Looking up the data folder can throw. The log then goes to a logs folder relative to the
        // working directory, so it can still be saved.
        try {
            folder = install::user_data_directory() / "logs";
        } catch (const std::exception&) {
            folder = "logs";
        }
        const std::filesystem::path path = net.save_log(folder);
        // An empty path means that writing failed, and the message names the folder that was
        // tried.
        saved_log() = path.empty() ? "Could not write to " + install::path_to_utf8(folder) : install::path_to_utf8(path);
        std::cout << "[adhoc] network log: " << saved_log() << std::endl;
    }
    if (!saved_log().empty()) info("Saved", saved_log());
    RowOptions reconnect;
    reconnect.help = "Drop the server connection and connect again at once. The group is joined again; a quest in "
                     "progress may end, as when a connection drops.";
    reconnect.disabled = d.state == 0;
    dump_row("Reconnect now");
    if (button_row("Reconnect now", reconnect, colour::text)) net.reconnect_now();
    RowOptions disconnect;
    disconnect.help = "Leave the group as if the other players were lost. The game shows its own disconnection "
                      "message.";
    // There is something to leave only when in a group or while joining one.
    disconnect.disabled = !d.group && !d.joining;
    dump_row("Disconnect");
    if (button_row("Disconnect", disconnect, colour::warning)) net.disconnect_now();
    ImGui::Dummy(ImVec2(0, Layer::get().size * 0.5f));
    RowOptions restore;
    restore.help = "Ad hoc play off and no server. Your address stays.";
    dump_row("Restore network defaults");
    if (button_row("Restore network defaults", restore, colour::text)) {
        const settings::Settings& defaults = settings::defaults();
        // A setting that something else overrides keeps its value; only those without an override
        // go back to the default. The player's own address is left alone.
        if (settings::overridden_by("network.adhoc").empty()) s.adhoc = defaults.adhoc;
        if (settings::overridden_by("network.server").empty()) s.server = defaults.server;
        if (settings::overridden_by("network.nickname").empty()) s.nickname = defaults.nickname;
        restore_game_options(tab_network);
        // Comes after all the resets, so one save and one apply cover them together.
        settings::save();
        net.apply_settings(false);
    }
}

}  // namespace

// Turns a group name into text for the player. Without a group it says so; the hall prefix
// followed by three digits becomes a hall number counted from 1, so 000 gives "Hall 01" and 099
// gives "Hall 100". Any other name is returned unchanged.
std::string hall_text(const std::optional<std::string>& group) {
    if (!group) return "not in a hall";
    const std::string& g = *group;
    const std::string_view prefix(kHallPrefix);
    if (g.size() == 8 && g.compare(0, 5, prefix) == 0) {
        bool digits = true;
        // All three characters must be digits before std::stoi sees them: it throws when the text
        // starts with none, and would read "12a" as 12.
        for (size_t i = 5; i < 8; ++i) digits = digits && g[i] >= '0' && g[i] <= '9';
        if (digits) {
            char text[32];
            std::snprintf(text, sizeof text, "Hall %02d", std::stoi(g.substr(5)) + 1);
            return text;
        }
    }
    return g;
}

// Clears the three texts that outlive a frame, so one test's input does not show up in the next.
void reset_network_tab_for_tests() {
    copied_address().clear();
    address_entry().clear();
    saved_log().clear();
}

// Draws the sections from top to bottom with one diagnostics snapshot, taken before any button is
// handled. The settings are a live reference, so a change made in one section is already seen by
// those drawn after it.
void network_tab() {
    NetworkSource& net = network_source();
    settings::Settings& s = settings::current();
    const adhoc::Diagnostics d = net.diagnostics();
    play_together(net, s);
    join_a_session(net, s);
    ad_hoc_play(net, s);
    status_section(net, s, d);
    troubleshooting(net, s, d);
    game_option_rows(tab_network);
}

}  // namespace halvard::ui
