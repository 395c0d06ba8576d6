#include "kit/io/load_trace.h"

namespace halvard::load_trace {

// Without SKELDA_TRACE_LOAD the tracer does nothing; until it is built it never traces.
void run_as(std::string_view) {}

void tick(uint64_t) {}

void note_disc_read(std::size_t) {}

void note_memory_stick_read(std::size_t) {}

void note_pacing_sleep(double) {}

}  // namespace halvard::load_trace
