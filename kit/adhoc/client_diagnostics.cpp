// The ad hoc client's diagnostics snapshot and the log file built from it.

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/client_log_file.h"
#include "kit/settings/game_profile.h"
#include "runtime/replace_file.h"

namespace halvard::adhoc {
namespace {

// Copies the client's state into a plain Diagnostics value, which can then be turned into text and
// saved without touching the core again. build_diagnostics reads the fields that the requests and
// the network thread maintain, and also writes two of them: last_snapshot and snapshot_counters,
// the baseline for the next call's per-second rates. log_file_text formats such a copy together
// with the given log lines, and write_log_file puts that text under a name not yet in use.
uint64_t ms_between(ClientTime later, ClientTime earlier) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count() / 1000000);
}

// Rounds to the nearest whole number: 7 packets in 2 s give 3.5, plus 0.5 makes 4. The caller must
// pass seconds above zero and a now_count no smaller than then_count, as the subtraction is
// unsigned.
uint64_t rate(uint64_t now_count, uint64_t then_count, double seconds) {
    return static_cast<uint64_t>(static_cast<double>(now_count - then_count) / seconds + 0.5);
}

}  // namespace

Diagnostics ClientCore::build_diagnostics(ClientTime now) {
    Diagnostics d;
    d.running = running;
    d.server = identity.server;
    d.name = identity.name;
    d.mac = identity.mac;
    d.product = identity.product;
    d.state = static_cast<uint32_t>(server_state());
    d.failures = failures;
    d.reconnects = reconnects;
    d.last_error = last_error;
    // server_address is set when a connect begins, so it alone does not prove a link; the address
    // and round trip are given only once connected.
    if (server_address && link.connected) {
        d.server_address = net::address_text(*server_address);
        d.round_trip = net::round_trip_ms(link);
    }
    if (logged_in && logged_in_since) d.online_for = ms_between(now, *logged_in_since);
    if (group_name) {
        // in_group survives a lost connection during the grace period, so the group is still shown
        // as joined then, with lost_for telling how long the link has been gone.
        if (in_group) {
            d.group = *group_name;
        } else {
            d.joining = *group_name;
        }
    }
    if (lost_since) d.lost_for = ms_between(now, *lost_since);
    for (const auto& [mac, entry] : peers) {
        PeerDiagnostics peer;
        peer.mac = mac;
        peer.name = entry.peer.name;
        const auto now_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        // joined_ms was taken by handle_control from the same clock in whole milliseconds, so the
        // two can be subtracted directly.
        peer.in_group_for = now_ms - entry.peer.joined_ms;
        auto found = heard.find(mac);
        if (found != heard.end()) peer.heard = ms_between(now, found->second);
        d.peers.push_back(std::move(peer));
    }
    for (const auto& [handle, pdp] : pdp_links) {
        // A closing record is already given up by the game and waits only for its removal, so it
        // is neither listed nor counted.
        if (pdp.closing) continue;
        SocketDiagnostics socket;
        socket.kind = "PDP";
        socket.handle = handle;
        socket.port = pdp.port;
        socket.linked = pdp.link.connected;
        // Without a link, joined decides the text: no relay link is to be expected until the
        // server has confirmed the group.
        socket.state = socket.linked ? "linked" : (joined ? "linking" : "waiting for a group");
        ++d.sockets_open;
        if (socket.linked) ++d.links_up;
        d.sockets.push_back(std::move(socket));
    }
    for (const auto& [handle, ptp] : ptp_links) {
        if (ptp.closing) continue;
        SocketDiagnostics socket;
        socket.kind = ptp.kind == 0 ? "PTP listen" : (ptp.kind == 1 ? "PTP open" : "PTP accepted");
        socket.handle = handle;
        socket.port = ptp.port;
        socket.linked = ptp.link.connected;
        if (ptp.kind != 0) {
            socket.has_peer = true;
            socket.peer_mac = ptp.peer_mac;
            socket.peer_port = ptp.peer_port;
        }
        switch (ptp.state) {
        case 1:
            socket.state = socket.linked ? "listening" : "linking";
            if (!ptp.pending.empty()) socket.state += ", " + std::to_string(ptp.pending.size()) + " waiting";
            break;
        case 2: socket.state = "connecting"; break;
        case 3: socket.state = "established"; break;
        case 4: socket.state = "refused"; break;
        default: socket.state = "disconnected"; break;
        }
        // Refused and disconnected streams stay in the list but do not count as open, so
        // sockets_open can be smaller than the number of sockets listed.
        if (ptp.state >= 1 && ptp.state <= 3) {
            ++d.sockets_open;
            if (socket.linked) ++d.links_up;
        }
        d.sockets.push_back(std::move(socket));
    }
    d.packets_in = counters.packets_in;
    d.packets_out = counters.packets_out;
    d.bytes_in = counters.bytes_in;
    d.bytes_out = counters.bytes_out;
    d.dropped = counters.dropped;
    d.timeouts = counters.timeouts;
    // A zero last_snapshot marks the first call, which has no baseline and leaves the rates at
    // their defaults.
    if (last_snapshot != ClientTime{}) {
        const double seconds = static_cast<double>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_snapshot).count()) /
                               1e9;
        // Two calls at the same instant would divide by zero. Otherwise the rate is the mean since
        // the previous call: packets_in going from 100 to 145 in 1.5 s gives 30.
        if (seconds > 0) {
            d.packets_in_per_second = rate(counters.packets_in, snapshot_counters.packets_in, seconds);
            d.packets_out_per_second = rate(counters.packets_out, snapshot_counters.packets_out, seconds);
            d.bytes_in_per_second = rate(counters.bytes_in, snapshot_counters.bytes_in, seconds);
            d.bytes_out_per_second = rate(counters.bytes_out, snapshot_counters.bytes_out, seconds);
        }
    }
    // Moved on by every call, so a second regular caller would shorten the span over which the
    // first one's rates are measured.
    last_snapshot = now;
    snapshot_counters = counters;
    return d;
}

std::string log_file_text(const Diagnostics& d, const std::vector<std::string>& lines) {
    std::ostringstream out;
    out << game().title << " ad hoc log\n\n";
    out << "server: " << (d.server.empty() ? std::string("(none)") : log_safe(d.server)) << " -> "
        << (d.server_address.empty() ? std::string("-") : d.server_address) << "\n";
    static const char* const states[] = {"off", "connecting", "online"};
    // A state past the end of the table reads as "off" instead of indexing beyond it.
    out << "state: " << states[d.state < 3 ? d.state : 0] << ", failed attempts " << d.failures << ", reconnects "
        << d.reconnects << ", last error: " << (d.last_error.empty() ? std::string("-") : d.last_error) << "\n";
    out << "me: " << format_mac(d.mac) << " \"" << log_safe(d.name) << "\" " << log_safe(d.product) << "\n";
    if (d.round_trip) out << "round trip: " << *d.round_trip << " ms\n";
    out << "group: ";
    if (d.group) {
        out << log_safe(*d.group);
    } else if (d.joining) {
        out << log_safe(*d.joining) << " (joining)";
    } else {
        out << "-";
    }
    out << "\n";
    for (const PeerDiagnostics& peer : d.peers) {
        out << "peer: " << format_mac(peer.mac) << " \"" << log_safe(peer.name) << "\" in group " << peer.in_group_for
            << " ms, heard ";
        if (peer.heard) {
            out << *peer.heard << " ms ago";
        } else {
            out << "never";
        }
        out << "\n";
    }
    for (const SocketDiagnostics& socket : d.sockets) {
        out << "socket " << socket.handle << ": " << socket.kind << " port " << socket.port << " " << socket.state;
        if (socket.has_peer) out << " peer " << format_mac(socket.peer_mac) << " port " << socket.peer_port;
        out << "\n";
    }
    out << "traffic: in " << d.packets_in << " packets / " << d.bytes_in << " bytes, out " << d.packets_out
        << " packets / " << d.bytes_out << " bytes; dropped " << d.dropped << ", timeouts " << d.timeouts << "\n\n";
    for (const std::string& line : lines) out << line << "\n";
    return out.str();
}

std::filesystem::path write_log_file(const std::filesystem::path& folder, const Diagnostics& d,
                                     const std::vector<std::string>& lines) {
    namespace fs = std::filesystem;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char formatted[64] = {};
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (std::strftime(formatted, sizeof formatted, "adhoc-%Y%m%d-%H%M%S.log", &local) == 0) return {};
    std::error_code error;
    // The error is not looked at here: without the folder, placing the file fails and the empty
    // path reports it.
    fs::create_directories(folder, error);
    const std::string base = formatted;
    std::string name = base;
    // Each turn tests the current name and, if taken, picks the next: X.log, X-2.log, X-3.log. The
    // last turn picks X-99.log untested, which leaves it to place_new_file to refuse it if it
    // exists.
    for (int n = 2; n <= 99; ++n) {
        std::error_code exists_error;
        const bool exists = fs::exists(folder / name, exists_error);
        // When the test itself fails, the name is tried anyway and the write decides.
        if (exists_error || !exists) break;
        // The four characters cut off are ".log", so the number goes before the extension.
        name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".log";
    }
    const fs::path path = folder / name;
    // A new file only: whatever took the name meanwhile keeps it.
    const std::string text = log_file_text(d, lines);
    if (!corvane::place_new_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
        return {};
    return path;
}

}  // namespace halvard::adhoc
