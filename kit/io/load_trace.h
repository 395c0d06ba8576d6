#pragma once
// The load tracer (SKELDA_TRACE_LOAD): real time spent per guest activity while the game loads.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvard::load_trace {

// Which guest code runs from now on: "idle", "interrupt" or a thread's name. Never fails.
void run_as(std::string_view name);
// The per-vblank step, given the virtual time.
void tick(uint64_t now_us);
// Bytes delivered by one read of the disc image, and by one of the memory stick.
void note_disc_read(std::size_t bytes);
void note_memory_stick_read(std::size_t bytes);
// Real time the kernel spent pacing.
void note_pacing_sleep(double milliseconds);

}  // namespace halvard::load_trace
