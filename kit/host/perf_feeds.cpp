/*
 * Assigns captureless lambdas to the kernel's and the GE's hook slots, each forwarding to the
 * function of the same name in this namespace; with nothing captured, no hook can outlive an
 * object it refers to.
 */
#include "kit/host/perf_feeds.h"

#include "kit/gpu/perf_hooks.h"
#include "kit/host/perf.h"
#include "kit/kernel/kernel_hooks.h"

namespace halvard::perf {

void install_feeds() {
    kernel_hooks().add_pacing_time = [](std::chrono::nanoseconds time) { add_pacing_time(time); };

    gpu::PerfHooks& ge = gpu::perf_hooks();
    ge.split_enabled = [] { return split_enabled(); };
    ge.split_ticks = [] { return split_ticks(); };
    ge.add_split = [](Split split, uint64_t ticks) { add_split(split, ticks); };
    ge.count_display_list = [] { count_display_list(); };
    ge.add_render_time = [](std::chrono::nanoseconds time) { add_render_time(time); };
    ge.alternate_off = [](NewPath path) { return alternate_off(path); };
}

}  // namespace halvard::perf
