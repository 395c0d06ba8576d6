#include "kit/adhoc/adhoc_hosting.h"

namespace halvard {

void adhoc_shutdown() noexcept {}

}  // namespace halvard
