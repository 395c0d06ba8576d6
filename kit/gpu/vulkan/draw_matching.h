#pragma once
// Draw matching for in-between frames: what of a draw the matcher compares.

#include <array>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu::interpolation {

// The mapping of the GE viewport into normalised device coordinates of the 480 x 272
// screen, column-major, each axis scaled by (sx, sy) about the screen centre.
std::array<float, 16> viewport_into_clip(const DrawCall& draw, float sx = 1.0f, float sy = 1.0f);

}  // namespace halvard::gpu::interpolation
