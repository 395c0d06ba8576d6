#include "kit/host/perf.h"

namespace halvard::perf {

// The counters report nothing yet, so pacing time is not kept.
void add_pacing_time(std::chrono::nanoseconds) {}

// The alternate phase flips at each second's report, which the counters do not make yet:
// the phase stays "on", so no path is switched off.
bool alternate_off(NewPath) { return false; }

}  // namespace halvard::perf
