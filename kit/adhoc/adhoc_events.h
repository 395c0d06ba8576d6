#pragma once
// The ad hoc client's events turned into calls of the game's control handlers, and the
// end of a group join the connection dialog started.

#include <cstdint>

namespace halvard {

// Control events as the game's handlers receive them.
inline constexpr uint32_t ctl_event_error = 0;
inline constexpr uint32_t ctl_event_connected = 1;
inline constexpr uint32_t ctl_event_disconnected = 2;
inline constexpr uint32_t ctl_event_scan_complete = 3;

inline constexpr uint32_t ctl_join_failed = 0x80410B05;
inline constexpr uint32_t ctl_client_error = 0x80410B0E;

// Hooks pump_adhoc_events into the kernel's vblank listeners, once per process.
void install_adhoc_event_pump();
// Delivers the events the client reported since the last call.
void pump_adhoc_events();
// Queues one interrupt call of every handler, in ascending id: (event, error, argument, 0).
void notify_ctl_handlers(uint32_t event, uint32_t error);
// Ends a pending dialog join with result; nothing when none is pending.
void netconf_finish(uint32_t result);

}  // namespace halvard
