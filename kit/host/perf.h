#pragma once
// Performance counters of the host shell.

#include <chrono>

namespace halvard::perf {

// Real time the kernel spent sleeping or presenting while pacing.
void add_pacing_time(std::chrono::nanoseconds time);

}  // namespace halvard::perf
