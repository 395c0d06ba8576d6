#pragma once
// Fills the hooks through which the kernel's pacing and the GE front end add to the
// performance counters.

namespace halvard::perf {

// Called when the display hub is installed; calling it again changes nothing.
void install_feeds();

}  // namespace halvard::perf
