#pragma once
// A test backend whose picture depends on every draw it receives and on the texture
// bytes each reads: draw i paints row i (mod 272) in a colour hashed from the draw. The
// variant "paint_from_N" hashes differently from its Nth draw on, so two backends
// disagree first at that draw.

#include <cstdint>

namespace replay_test {

// "paint_scaled" paints at an internal scale that can change between and within frames.
// Registers "paint", "paint_from_2" and "paint_scaled" (the program's registry, process-wide).
void register_paint_backends();

}  // namespace replay_test
