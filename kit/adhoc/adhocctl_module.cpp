// sceNetAdhocctl: ad hoc control. Group operations go to the ad hoc client, and what the
// client reports comes back to the game as calls of its control handlers. Guest
// arguments are checked against guest memory: a pointer outside it is answered like a
// missing one, so a stale pointer never ends the run.

#include <algorithm>
#include <string>

#include "kit/adhoc/adhoc_events.h"
#include "kit/adhoc/adhoc_guest_memory.h"
#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

constexpr uint32_t bad_argument = 0x80410B04;
constexpr uint32_t no_such_entry = 0x80410B06;
constexpr uint32_t already_initialized = 0x80410B07;
constexpr uint32_t not_initialized = 0x80410B08;
constexpr uint32_t too_many_handlers = 0x80410B12;
// Counts registrations, not distinct functions: the same entry added twice takes two of the four
// places.
constexpr size_t max_handlers = 4;
// Link at 0, a word at 4, the 8-byte name at 8, the MAC at 16, a halfword at 22 and a word at 24,
// which ends at 28. get_scan_info steps by this size.
constexpr uint32_t scan_entry_size = 28;
// Link at 0, a 128-byte name at 4, the MAC at 132, a halfword at 138, a word at 140 and a 64-bit
// time at 144, which ends at 152.
constexpr uint32_t peer_entry_size = 152;
constexpr uint32_t group_name_bytes = 8;

using corvane::reg::a0, corvane::reg::a1, corvane::reg::a2;

// A C string of at most maximum bytes, stopping where guest memory ends.
std::string read_bounded(const corvane::GuestMemory& memory, uint32_t address, uint32_t maximum) {
    // Each byte is checked before it is loaded, so callers need only know that the first one is
    // readable. A field filled to its maximum needs no terminator.
    std::string text;
    for (uint32_t i = 0; i < maximum && memory.contains(address + i, 1); ++i) {
        const uint8_t byte = memory.load8(address + i);
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

void init(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    AdhocState& state = adhoc_state();
    // A second Init without a Term between is refused before anything changes, so the product code
    // and the running client stay as they were.
    if (state.ctl_initialized) {
        trace_adhoc_call(cpu, "sceNetAdhocctlInit", 3, already_initialized);
        return;
    }
    const uint32_t id_record = cpu.gpr[a2];
    if (id_record != 0 && rt.memory.contains(id_record + 4, 1)) {
        const std::string code = read_bounded(rt.memory, id_record + 4, 9);
        // Only a full nine characters replace the product code; a shorter string leaves the
        // earlier value in place.
        if (code.size() == 9)
            state.product_code = code;
    }
    state.ctl_initialized = true;
    install_adhoc_event_pump();
    adhoc_start_client();
    trace_adhoc_call(cpu, "sceNetAdhocctlInit", 3, 0, "product " + adhoc::log_safe(state.product_code));
}

void term(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    AdhocState& state = adhoc_state();
    // The client is stopped only if Init had run, while the handlers are dropped in either case,
    // since add_handler accepts them without an Init. Term answers 0 both times.
    if (state.ctl_initialized)
        adhoc::Client::get().stop();
    state.ctl_initialized = false;
    state.handlers.clear();
    trace_adhoc_call(cpu, "sceNetAdhocctlTerm", 0, 0);
}

void add_handler(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    AdhocState& state = adhoc_state();
    const uint32_t entry = cpu.gpr[a0];
    uint32_t result;
    // Success and failure share one result word: a new handler id or one of the error codes.
    if (entry == 0) {
        result = bad_argument;
    } else if (state.handlers.size() >= max_handlers) {
        result = too_many_handlers;
    } else {
        // Ids keep counting up through deletions, and neither init nor term here resets them, so
        // an id the game still holds from a deleted handler does not come to name a newer one.
        result = state.next_handler_id++;
        state.handlers[result] = CtlHandler{entry, cpu.gpr[a1]};
    }
    trace_adhoc_call(cpu, "sceNetAdhocctlAddHandler", 2, result);
}

void del_handler(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    // erase returns how many entries it removed, so an unknown or already deleted id becomes
    // no_such_entry.
    const uint32_t result = adhoc_state().handlers.erase(cpu.gpr[a0]) != 0 ? 0 : no_such_entry;
    trace_adhoc_call(cpu, "sceNetAdhocctlDelHandler", 1, result);
}

void scan(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, "sceNetAdhocctlScan", 0, not_initialized);
        return;
    }
    // Only asks for the scan; the groups found are read later through get_scan_info.
    adhoc::Client::get().scan();
    trace_adhoc_call(cpu, "sceNetAdhocctlScan", 0, 0);
}

// Serves two uses. With a buffer of 0 it stores the bytes needed for all the groups, so three
// groups give 84; with a buffer it fills as many entries as fit and stores the bytes used.
void get_scan_info(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocctlGetScanInfo";
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, name, 2, not_initialized);
        return;
    }
    const uint32_t length_address = cpu.gpr[a0];
    const uint32_t buffer = cpu.gpr[a1];
    if (!adhoc_usable(rt.memory, length_address, 4)) {
        trace_adhoc_call(cpu, name, 2, bad_argument);
        return;
    }
    // A copy taken under the client's mutex, so the count and the entries agree even if the
    // network thread receives new results meanwhile.
    const std::vector<adhoc::GroupInfo> groups = adhoc::Client::get().scan_results();
    uint32_t count = static_cast<uint32_t>(groups.size());
    if (buffer != 0) {
        // Division drops a partial entry: a length of 60 holds 60 / 28 = 2 entries, and 56 is
        // stored back.
        count = std::min<uint32_t>(rt.memory.load32(length_address) / scan_entry_size, count);
        // With no entries to write, the buffer's first byte must still be in guest memory. The
        // size is computed in 64 bits so that the product cannot wrap.
        if (!rt.memory.contains(buffer, std::max<uint64_t>(1, uint64_t{count} * scan_entry_size))) {
            trace_adhoc_call(cpu, name, 2, bad_argument);
            return;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t entry = buffer + k * scan_entry_size;
            // The entries form a linked list of guest addresses, each pointing at the one right
            // after it; the last holds 0.
            rt.memory.store32(entry, k + 1 < count ? entry + scan_entry_size : 0);
            rt.memory.store32(entry + 4, 1);
            const std::string& group = groups[k].name;
            // A short name is padded with zeros, and a name of eight bytes has no terminator,
            // which read_bounded accepts when Join passes the entry back.
            for (uint32_t i = 0; i < group_name_bytes; ++i)
                rt.memory.store8(entry + 8 + i, i < group.size() ? static_cast<uint8_t>(group[i]) : 0);
            write_guest_mac(rt.memory, entry + 16, groups[k].bssid);
            rt.memory.store16(entry + 22, 0);
            rt.memory.store32(entry + 24, 1);
        }
    }
    rt.memory.store32(length_address, count * scan_entry_size);
    trace_adhoc_call(cpu, name, 2, 0, std::to_string(count) + " groups");
}

void disconnect(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, "sceNetAdhocctlDisconnect", 0, not_initialized);
        return;
    }
    adhoc::Client& client = adhoc::Client::get();
    // Read before leave(), which ends the membership this is asking about.
    const bool was_in_group = client.in_group();
    client.leave();
    // Events already queued are pumped first, ahead of the disconnect notice sent below. That
    // notice goes out only if there was a group to leave.
    pump_adhoc_events();
    if (was_in_group)
        notify_ctl_handlers(ctl_event_disconnected, 0);
    trace_adhoc_call(cpu, "sceNetAdhocctlDisconnect", 0, 0);
}

// The shared end of Create, Connect and Join. Once ad hoc control is initialized the call answers
// 0 even if no server is set up; that failure reaches the game through its control handlers
// instead.
void adhocctl_join(const char* name, const std::string& group, corvane::AllegrexContext& cpu) {
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, name, 1, not_initialized);
        return;
    }
    log_once(std::string("adhocctl-") + name, std::string("[adhoc] ") + name + " (UNVERIFIED: no game traced yet)");
    const std::string note = "group \"" + adhoc::log_safe(group) + "\"";
    if (settings::current().adhoc && !adhoc_server_address().empty()) {
        adhoc_start_client();
        adhoc::Client::get().join(group);
        trace_adhoc_call(cpu, name, 1, 0, note);
        return;
    }
    adhoc::Client::log("[adhoc] no server is set up (menu: Network); joining fails", true);
    notify_ctl_handlers(ctl_event_error, ctl_join_failed);
    trace_adhoc_call(cpu, name, 1, 0, note + ", no server");
}

// Create and Connect name the group at a0, Join at a0 + 8 of a scan entry.
corvane::HleHandler group_call(const char* name, uint32_t name_offset) {
    // The handler keeps the name pointer, not a copy of the text, so the name must outlive the
    // registration, as the string literals passed below do.
    return [name, name_offset](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        const uint32_t address = cpu.gpr[a0];
        // Only the bytes up to the first one of the name are required here, 9 for Join and 1 for
        // the others; read_bounded checks the rest as it goes.
        if (!adhoc_usable(rt.memory, address, name_offset + 1)) {
            trace_adhoc_call(cpu, name, 1, bad_argument);
            return;
        }
        adhocctl_join(name, read_bounded(rt.memory, address + name_offset, group_name_bytes), cpu);
    };
}

void get_name_by_addr(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocctlGetNameByAddr";
    log_once("adhocctl-getnamebyaddr", "[adhoc] sceNetAdhocctlGetNameByAddr (UNVERIFIED: no game traced yet)");
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, name, 2, not_initialized);
        return;
    }
    const uint32_t mac_address = cpu.gpr[a0];
    const uint32_t buffer = cpu.gpr[a1];
    // The buffer is tested only for 0 at this point, because the space it needs is not known until
    // the name has been found.
    if (!adhoc_usable(rt.memory, mac_address, 6) || buffer == 0) {
        trace_adhoc_call(cpu, name, 2, bad_argument);
        return;
    }
    const adhoc::Mac mac = read_guest_mac(rt.memory, mac_address);
    const std::string mac_text = adhoc::format_mac(mac);
    std::optional<std::string> found;
    // The player's own name is the starting answer, but the loop below runs on to the end, so a
    // peer with the same MAC replaces it and the last match wins.
    if (mac == adhoc_mac())
        found = adhoc_player_name();
    for (const adhoc::Peer& peer : adhoc::Client::get().peers()) {
        if (peer.mac == mac)
            found = peer.name;
    }
    if (!found) {
        trace_adhoc_call(cpu, name, 2, no_such_entry, mac_text);
        return;
    }
    // The guest gets the bytes as they came, at most 127 and a terminator.
    const std::string stored = found->substr(0, 127);
    // The check covers the name actually found: "Ann" needs 4 bytes, so a buffer near the end of
    // guest memory is not refused for lacking all 128.
    if (!rt.memory.contains(buffer, stored.size() + 1)) {
        trace_adhoc_call(cpu, name, 2, bad_argument);
        return;
    }
    write_cstring(rt.memory, buffer, stored, 128);
    trace_adhoc_call(cpu, name, 2, 0, mac_text + " " + adhoc::log_safe(stored));
}

void get_peer_list(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocctlGetPeerList";
    // Pumped before the list is read, and before the initialized check, so queued events are
    // handled ahead of the answer.
    pump_adhoc_events();
    if (!adhoc_state().ctl_initialized) {
        trace_adhoc_call(cpu, name, 2, not_initialized);
        return;
    }
    const uint32_t length_address = cpu.gpr[a0];
    const uint32_t buffer = cpu.gpr[a1];
    if (!adhoc_usable(rt.memory, length_address, 4)) {
        trace_adhoc_call(cpu, name, 2, bad_argument);
        return;
    }
    const std::vector<adhoc::Peer> peers = adhoc::Client::get().peers();
    uint32_t count = static_cast<uint32_t>(peers.size());
    if (buffer != 0) {
        // Works as in get_scan_info: a length of 500 holds 500 / 152 = 3 entries, and with three
        // or more peers 456 is stored back.
        count = std::min<uint32_t>(rt.memory.load32(length_address) / peer_entry_size, count);
        if (!rt.memory.contains(buffer, std::max<uint64_t>(1, uint64_t{count} * peer_entry_size))) {
            trace_adhoc_call(cpu, name, 2, bad_argument);
            return;
        }
        // Taken once, so the entries of one call carry the same time, in the kernel's virtual
        // microseconds.
        const uint64_t now = kernel().now_us;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t entry = buffer + k * peer_entry_size;
            rt.memory.store32(entry, k + 1 < count ? entry + peer_entry_size : 0);
            // Cut to 127 bytes so that the terminator still fits in the 128-byte field before the
            // MAC at 132.
            write_cstring(rt.memory, entry + 4, peers[k].name.substr(0, 127), 128);
            write_guest_mac(rt.memory, entry + 132, peers[k].mac);
            rt.memory.store16(entry + 138, 0);
            rt.memory.store32(entry + 140, 0);
            store64(rt.memory, entry + 144, now);
        }
    }
    rt.memory.store32(length_address, count * peer_entry_size);
    trace_adhoc_call(cpu, name, 2, 0, std::to_string(count) + " peers");
}

}  // namespace

void register_adhocctl(HleRegistrar& r) {
    const char* m = "sceNetAdhocctl";
    r.add(m, "sceNetAdhocctlInit", init);
    r.add(m, "sceNetAdhocctlTerm", term);
    r.add(m, "sceNetAdhocctlAddHandler", add_handler);
    r.add(m, "sceNetAdhocctlDelHandler", del_handler);
    r.add(m, "sceNetAdhocctlScan", scan);
    r.add(m, "sceNetAdhocctlGetScanInfo", get_scan_info);
    r.add(m, "sceNetAdhocctlDisconnect", disconnect);
    // Create and Connect behave alike and differ only in the name they log. Join takes a whole
    // scan entry, whose group name starts at byte 8.
    r.add(m, "sceNetAdhocctlCreate", group_call("sceNetAdhocctlCreate", 0));
    r.add(m, "sceNetAdhocctlConnect", group_call("sceNetAdhocctlConnect", 0));
    r.add(m, "sceNetAdhocctlJoin", group_call("sceNetAdhocctlJoin", 8));
    r.add(m, "sceNetAdhocctlGetNameByAddr", get_name_by_addr);
    r.add(m, "sceNetAdhocctlGetPeerList", get_peer_list);
}

}  // namespace halvard
