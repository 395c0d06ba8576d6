/*
 * Carries the ad hoc client's events to the game. The pump, run as a vblank listener, takes the
 * waiting events and turns those it knows into queued interrupt calls, one for each registered
 * handler. Connecting or failing also settles a join the connection dialog has pending, through
 * the shared ad hoc state.
 */
#include "kit/adhoc/adhoc_events.h"

#include <cstdio>
#include <string>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

std::string hex_word(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

void install_adhoc_event_pump() {
    AdhocState& state = adhoc_state();
    if (state.event_pump_installed)
        return;
    // The flag keeps a second call from adding the pump to the listeners twice.
    state.event_pump_installed = true;
    kernel().vblank_listeners.push_back(pump_adhoc_events);
}

void pump_adhoc_events() {
    for (const adhoc::ClientEvent event : adhoc::Client::get().take_events()) {
        switch (event) {
        case adhoc::connected:
            notify_ctl_handlers(ctl_event_connected, 0);
            netconf_finish(0);
            break;
        case adhoc::disconnected:
            // A pending dialog join stays pending here; only connected and error settle it.
            notify_ctl_handlers(ctl_event_disconnected, 0);
            break;
        case adhoc::scan_complete:
            notify_ctl_handlers(ctl_event_scan_complete, 0);
            break;
        case adhoc::error:
            // Read before netconf_finish, which clears the flag. With a join pending, dialog and
            // handlers get the same join error; otherwise the handlers get the general one and the
            // dialog's result is untouched.
            if (adhoc_state().netconf_joining) {
                netconf_finish(ctl_join_failed);
                notify_ctl_handlers(ctl_event_error, ctl_join_failed);
            } else {
                notify_ctl_handlers(ctl_event_error, ctl_client_error);
            }
            break;
        default:
            break;
        }
    }
}

void notify_ctl_handlers(uint32_t event, uint32_t error) {
    for (const auto& [id, handler] : adhoc_state().handlers) {
        if (adhoc::Client::tracing())
            log_adhoc_trace("handler " + std::to_string(id) + " at " + hex_word(handler.entry) + " gets event " +
                            std::to_string(event) + " error " + hex_word(error));
        InterruptCall call;
        call.handler = handler.entry;
        call.args = {event, error, handler.argument, 0, 0, 0, 0, 0};
        // Four of the eight slots are passed, so the handler also receives the explicit zero after
        // its own argument.
        call.argc = 4;
        kernel().queue_interrupt(std::move(call));
    }
}

void netconf_finish(uint32_t result) {
    AdhocState& state = adhoc_state();
    // Without this, a connection the dialog didn't start would overwrite the result of its last
    // join.
    if (!state.netconf_joining)
        return;
    state.netconf_joining = false;
    state.netconf_result = result;
    if (adhoc::Client::tracing())
        log_adhoc_trace("netconf finished, result " + hex_word(result));
}

}  // namespace halvard
