/*
 * Holds the single hook table, created on first use, and asks its optional entries two questions.
 */
#include "kit/gpu/perf_hooks.h"

namespace halvard::gpu {

PerfHooks& perf_hooks() {
    static PerfHooks hooks;
    return hooks;
}

bool split_enabled() {
    const PerfHooks& hooks = perf_hooks();
    // Needs all three split entries, so a true answer means ticks can be both read and added.
    return hooks.split_enabled && hooks.split_ticks && hooks.add_split && hooks.split_enabled();
}

bool alternate_off(perf::NewPath path) {
    const PerfHooks& hooks = perf_hooks();
    return hooks.alternate_off && hooks.alternate_off(path);
}

}  // namespace halvard::gpu
