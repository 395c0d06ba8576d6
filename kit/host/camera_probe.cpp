// No probe is built yet: a flip has nothing to look for in game memory.

#include "kit/host/camera_probe.h"

namespace halvard::probe {

void camera_frame(corvane::Runtime&, uint32_t) {}

}  // namespace halvard::probe
