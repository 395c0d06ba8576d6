#pragma once
// What the interface draws over the running game at every flip, and the network overlay's
// texts, which the Network tab shares.

#include <cstdint>
#include <string>

#include "kit/adhoc/client_types.h"

namespace halvard::ui {

std::string connection_text(const adhoc::Diagnostics& diagnostics);
std::string group_text(const adhoc::Diagnostics& diagnostics);
std::string duration_text(uint64_t ms);
// Packets and bytes in and out.
struct Traffic {
    uint64_t packets_in = 0, packets_out = 0, bytes_in = 0, bytes_out = 0;
};
std::string traffic_text(const Traffic& traffic);
std::string byte_text(uint64_t bytes);

// The network overlay shows; first read from SKELDA_ADHOC_OVERLAY (set, not empty, not "0").
bool& network_overlay();
bool network_overlay_from_env(const char* value);

// The start hint's seconds left at this flip (0: none): 12 from its first due flip, never
// while the menu is open or once ui.menu_hint_seen is on.
float hint_seconds_left(bool menu_open);

// Tests only: forgets the hint's start time.
void reset_hint_for_tests();

}  // namespace halvard::ui
