#pragma once
// The game-memory probes' per-flip entry: the display hub calls it once per flip.

#include <cstdint>

namespace corvane {
class Runtime;
}

namespace halvard::probe {

// frame: the address of the last projection-matrix command the GE executed.
void camera_frame(corvane::Runtime& runtime, uint32_t frame);

}  // namespace halvard::probe
