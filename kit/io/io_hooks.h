#pragma once
// Fills the hooks through which lower floors reach file IO: the kernel's (which guest code
// runs, the per-vblank steps of the load tracer and fast loading, fast stretches for pacing,
// pacing sleeps) and the HLE extensions' file services (reading and filtering open files).

namespace halvard {

// Called when the IO module is installed; calling it again changes nothing.
void install_io_hooks();

}  // namespace halvard
