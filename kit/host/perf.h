#pragma once
// Performance counters of the host shell.

#include <chrono>
#include <cstdint>

namespace halvard::perf {

// Render paths that SKELDA_PERF_ALTERNATE can switch off every other second (bit number = value).
enum class NewPath : uint32_t {
    direct,
    lookup,
    reuse,
    merge,
    store,
    decode,
    alpha,
    uploads,
    clearload,
    gpudecode,
    texturedecode,
};

// Real time the kernel spent sleeping or presenting while pacing.
void add_pacing_time(std::chrono::nanoseconds time);

// True only during an off second of the alternation for a path the list names.
bool alternate_off(NewPath path);

}  // namespace halvard::perf
