#include "kit/host/perf.h"

namespace halvard::perf {

// The counters report nothing yet, so pacing time is not kept.
void add_pacing_time(std::chrono::nanoseconds) {}

}  // namespace halvard::perf
