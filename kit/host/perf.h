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

// Render phases timed in ticks when SKELDA_TRACE_RENDER is set.
enum class Split : uint32_t { lists, decode, draw, texture, record, summary, interp, replay, present, writeback };

// One display list enqueued in this frame.
void count_display_list();
// Wall-clock time spent running display lists in this frame.
void add_render_time(std::chrono::nanoseconds time);
bool split_enabled();
// A free-running tick count, cheap enough to read around every phase.
uint64_t split_ticks();
void add_split(Split split, uint64_t ticks);

// Times one render split for its scope when splits are enabled.
struct SplitTimer {
    Split split;
    bool enabled;
    uint64_t start;
    explicit SplitTimer(Split which)
        : split(which), enabled(split_enabled()), start(enabled ? split_ticks() : 0) {}
    ~SplitTimer() {
        if (enabled)
            add_split(split, split_ticks() - start);
    }
    SplitTimer(const SplitTimer&) = delete;
    SplitTimer& operator=(const SplitTimer&) = delete;
};

}  // namespace halvard::perf
