#pragma once
// The 4 x 4 product the renderers build their transforms with.

namespace halvard::gpu {

// out = left x right, all three column-major; out may alias neither factor.
void multiply4(float* out, const float* left, const float* right);

}  // namespace halvard::gpu
