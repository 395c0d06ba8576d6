#pragma once
// What the kernel tells the floors above it and asks of them: the load tracer and fast
// loading (kit/io) and the performance counters (kit/host). The kernel names none of
// them; each fills its entries when it is installed. An empty entry does nothing and
// answers false.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace halvard {

struct KernelHooks {
    // Which guest code runs from now on: "idle", "interrupt" or a thread's name.
    void (*run_as)(std::string_view activity) = nullptr;
    // Once per vblank with the virtual time, before the vblank's waits are released:
    // first the load trace's step, then fast loading's.
    void (*trace_vblank)(uint64_t virtual_us) = nullptr;
    void (*fast_loading_vblank)() = nullptr;
    // Whether loading may now run faster than real time.
    bool (*fast_loading_active)() = nullptr;
    // Real time spent pacing: sleeping past the present (counters), and in all (trace).
    void (*add_pacing_time)(std::chrono::nanoseconds time) = nullptr;
    void (*note_pacing_sleep)(double milliseconds) = nullptr;
};

// The process's table; filled before the guest runs, read by the kernel's thread only.
KernelHooks& kernel_hooks();

}  // namespace halvard
