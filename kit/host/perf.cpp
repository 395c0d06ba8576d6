#include "kit/host/perf.h"

#include "kit/settings/env.h"

namespace halvard::perf {

// The counters report nothing yet, so pacing time is not kept.
void add_pacing_time(std::chrono::nanoseconds) {}

// The alternate phase flips at each second's report, which the counters do not make yet:
// the phase stays "on", so no path is switched off.
bool alternate_off(NewPath) { return false; }

// Until the counters report, the frame's figures are only kept, not shown.
namespace {

struct FrameFigures {
    uint32_t display_lists = 0;
    std::chrono::nanoseconds render_time{0};
    uint64_t splits[10] = {};
};

FrameFigures& figures() {
    static FrameFigures state;
    return state;
}

}  // namespace

void count_display_list() { ++figures().display_lists; }

void add_render_time(std::chrono::nanoseconds time) { figures().render_time += time; }

bool split_enabled() {
    static const bool on = env_set("TRACE_RENDER");
    return on;
}

uint64_t split_ticks() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void add_split(Split split, uint64_t ticks) {
    const auto index = static_cast<uint32_t>(split);
    if (index < 10)
        figures().splits[index] += ticks;
}

}  // namespace halvard::perf
