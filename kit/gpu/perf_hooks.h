#pragma once
// What the GE front end tells the performance counters (kit/host), and the names of the
// render phases and switchable render paths they count. The counters fill the table when
// the display hub is installed; an empty entry does nothing and answers false.

#include <chrono>
#include <cstdint>

namespace halvard::perf {

// Render phases timed in ticks when SKELDA_TRACE_RENDER is set.
enum class Split : uint32_t { lists, decode, draw, texture, record, summary, interp, replay, present, writeback };
inline constexpr uint32_t kSplitCount = 10;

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
inline constexpr uint32_t kNewPathCount = 11;

}  // namespace halvard::perf

namespace halvard::gpu {

struct PerfHooks {
    bool (*split_enabled)() = nullptr;
    uint64_t (*split_ticks)() = nullptr;
    void (*add_split)(perf::Split split, uint64_t ticks) = nullptr;
    // One display list enqueued in this frame.
    void (*count_display_list)() = nullptr;
    void (*add_render_time)(std::chrono::nanoseconds time) = nullptr;
    // True only during an off second of the alternation for a listed path.
    bool (*alternate_off)(perf::NewPath path) = nullptr;
};

// The process's table; filled before the guest runs.
PerfHooks& perf_hooks();

// The hooks' answers, false where the entry is empty.
bool split_enabled();
bool alternate_off(perf::NewPath path);

}  // namespace halvard::gpu
