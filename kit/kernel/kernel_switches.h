#pragma once
// The kernel's environment switches (each read once per process) and the one setting it reads.

#include <cstdint>
#include <string>

namespace halvard::kernel_switches {

bool trace_kernel();        // SKELDA_TRACE_KERNEL present
bool no_busy_clock();       // SKELDA_NO_BUSY_CLOCK present
bool no_render();           // SKELDA_NO_RENDER present
uint64_t starvation_interval();  // SKELDA_STARVATION_INTERVAL in C notation, 20000 when absent
bool unthrottled();         // video.unthrottled, read at every pacing step

// One "[kernel] ..." line on standard error.
void trace_line(const std::string& text);

}  // namespace halvard::kernel_switches
