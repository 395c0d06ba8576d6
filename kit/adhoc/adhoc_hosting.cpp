/*
 * Reports hosting as off, with nothing to stop at exit.
 */
#include "kit/adhoc/adhoc_hosting.h"

namespace halvard {

void adhoc_shutdown() noexcept {}
bool adhoc_hosting() { return false; }
adhoc::ServerStatus adhoc_host_status() { return {}; }

}  // namespace halvard
