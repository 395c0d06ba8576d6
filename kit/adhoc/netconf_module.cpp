// The network connection dialog: no dialog is drawn. Its ad hoc connect action joins the
// named group through the ad hoc client and keeps the dialog visible until the join
// succeeds or fails; any other action closes it having done nothing.

#include <string>

#include "kit/adhoc/adhoc_events.h"
#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// Keeps the dialog as a status number in the shared ad hoc state, moving 0, 1, 2, 3, 4 and back to
// 0. init_start checks the game's parameter record, stores its address and sets status 1. Update
// and GetStatus both go through netconf_poll, which moves the status on and writes the result into
// the record once status 3 is reached. ShutdownStart sets 4, and the next poll returns the dialog
// to 0, after which a new one can start.
constexpr uint32_t invalid_pointer = 0x80410711;
constexpr uint32_t dialog_busy = 0x80110001;
constexpr uint32_t result_offset = 28;
constexpr uint32_t action_offset = 48;
constexpr uint32_t adhoc_params_offset = 52;
constexpr uint32_t connect_to_group = 2;
constexpr uint32_t group_name_bytes = 8;

// Stops at a zero byte, at the maximum or at the end of guest memory, whichever comes first. An
// 8-byte group name that fills its field therefore needs no terminator.
std::string read_bounded(const corvane::GuestMemory& memory, uint32_t address, uint32_t maximum) {
    std::string text;
    for (uint32_t i = 0; i < maximum && memory.contains(address + i, 1); ++i) {
        const uint8_t byte = memory.load8(address + i);
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

void init_start(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceUtilityNetconfInitStart";
    AdhocState& state = adhoc_state();
    const uint32_t record = cpu.gpr[corvane::reg::a0];
    // The record's words up to the ad hoc parameter address must be in guest memory.
    if (record == 0 || !rt.memory.contains(record, adhoc_params_offset + 4)) {
        trace_adhoc_call(cpu, name, 1, invalid_pointer);
        return;
    }
    // A second start is refused until the status is back at 0, so the record address and result of
    // a running dialog are not overwritten.
    if (state.netconf_status != 0) {
        trace_adhoc_call(cpu, name, 1, dialog_busy);
        return;
    }
    state.netconf_status = 1;
    state.netconf_params = record;
    // This value reaches the game unless something replaces it before status 3, as the branch
    // without a server does below.
    state.netconf_result = 1;
    state.netconf_joining = false;
    const uint32_t action = rt.memory.load32(record + action_offset);
    const uint32_t params = rt.memory.load32(record + adhoc_params_offset);
    std::string note = "action " + std::to_string(action);
    // Ad hoc parameters outside guest memory are skipped like none.
    if (action == connect_to_group && params != 0 && rt.memory.contains(params, 12)) {
        // The twelve bytes checked above are the 8-byte name and the word at offset 8. That word
        // goes into the trace note and does not limit the join here.
        const std::string group = read_bounded(rt.memory, params, group_name_bytes);
        note += " group \"" + adhoc::log_safe(group) + "\" timeout " + std::to_string(rt.memory.load32(params + 8));
        install_adhoc_event_pump();
        if (settings::current().adhoc && !adhoc_server_address().empty()) {
            adhoc_start_client();
            adhoc::Client& client = adhoc::Client::get();
            // Events still queued from before are thrown away. This has to come before the join,
            // or an answer to the join itself could be dropped with them.
            client.take_events();
            state.netconf_joining = true;
            client.join(group);
        } else {
            // The joining flag stays false, so the dialog still passes through its statuses and
            // hands over this failure at status 3. The call itself answers 0.
            state.netconf_result = ctl_join_failed;
            adhoc::Client::log(
                "[adhoc] no session to join and no server is set up (menu: Network); the connection fails", true);
        }
    }
    trace_adhoc_call(cpu, name, 1, 0, note);
}

}  // namespace

// Returns the status as it was before this poll moves it on: after a start, successive polls give
// 1, 2, 3 and then 3 again until shutdown. Events are pumped first, so the joining flag is read
// after they are handled.
uint32_t netconf_poll(corvane::GuestMemory& memory) {
    pump_adhoc_events();
    AdhocState& state = adhoc_state();
    // A pending join holds the dialog at 2. The first poll after the start still returns 1, even
    // with the join already under way.
    if (state.netconf_joining && state.netconf_status == 2)
        return 2;
    switch (state.netconf_status) {
    case 1:
        state.netconf_status = 2;
        return 1;
    case 2:
        state.netconf_status = 3;
        return 2;
    case 3: {
        // The address is checked again because the record was last checked at the start. The
        // status does not change here, so the result is stored again on each poll until shutdown.
        const uint32_t result_address = state.netconf_params + result_offset;
        if (state.netconf_params != 0 && memory.contains(result_address, 4))
            memory.store32(result_address, state.netconf_result);
        return 3;
    }
    case 4:
        state.netconf_status = 0;
        return 4;
    default:
        return 0;
    }
}

void register_netconf(HleRegistrar& r) {
    const char* m = "sceUtility";
    r.add(m, "sceUtilityNetconfInitStart", init_start);
    r.add(m, "sceUtilityNetconfUpdate", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        // The polled status is dropped and the game gets 0, but the poll still counts as a step of
        // the dialog.
        netconf_poll(rt.memory);
        if (adhoc::Client::tracing() && !adhoc_state().netconf_joining)
            trace_adhoc_call(cpu, "sceUtilityNetconfUpdate", 1, 0);
        else
            kernel().finish(cpu, 0);
    });
    r.add(m, "sceUtilityNetconfGetStatus", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        const uint32_t status = netconf_poll(rt.memory);
        // A game polls this every frame: a pending join leaves no trace lines.
        if (adhoc_state().netconf_joining)
            kernel().finish(cpu, status);
        else
            trace_adhoc_call(cpu, "sceUtilityNetconfGetStatus", 0, status);
    });
    r.add(m, "sceUtilityNetconfShutdownStart", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        AdhocState& state = adhoc_state();
        if (state.netconf_status == 0) {
            trace_adhoc_call(cpu, "sceUtilityNetconfShutdownStart", 0, dialog_busy);
            return;
        }
        // Shutting down during a join gives the join up. The status goes straight to 4, so the
        // result is not written to the record.
        if (state.netconf_joining) {
            state.netconf_joining = false;
            adhoc::Client::get().leave();
        }
        state.netconf_status = 4;
        trace_adhoc_call(cpu, "sceUtilityNetconfShutdownStart", 0, 0);
    });
}

}  // namespace halvard
