#pragma once
// Element rules shared by the general and the specialised vertex decoders, so that both
// evaluate exactly the same expressions.

#include <cstdint>

#include "kit/gpu/color_expand.h"
#include "kit/gpu/draw_call.h"

namespace halvard::gpu::vertex_elements {

inline constexpr float k128 = 0.0078125f;
inline constexpr float k32768 = 0.000030517578125f;

using halvard::gpu::expand5;
using halvard::gpu::expand6;

// A 16-bit vertex colour of format 4 (5650), 5 (5551) or 6 (4444) as 0xAABBGGRR.
inline uint32_t expand_color16(uint32_t format, uint32_t c) {
    uint32_t red, green, blue, alpha;
    switch (format) {
    case 4:
        red = expand5(c & 0x1F);
        green = expand6((c >> 5) & 0x3F);
        blue = expand5((c >> 11) & 0x1F);
        alpha = 255;
        break;
    case 5:
        red = expand5(c & 0x1F);
        green = expand5((c >> 5) & 0x1F);
        blue = expand5((c >> 10) & 0x1F);
        alpha = (c & 0x8000) ? 255 : 0;
        break;
    case 6:
        red = (c & 0xF) * 17;
        green = ((c >> 4) & 0xF) * 17;
        blue = ((c >> 8) & 0xF) * 17;
        alpha = ((c >> 12) & 0xF) * 17;
        break;
    default:
        return 0xFFFFFFFFu;
    }
    return red | (green << 8) | (blue << 16) | (alpha << 24);
}

// Skinning of n vertices: `weights` holds eight floats a vertex (the first `count` used); for
// each weight k that is not 0, bone matrix k (12 floats, GE upload order) takes part, and the
// skinned position and normal replace the vertex's own. Out of line on purpose: both decoders
// run this one compiled copy, because a compiler may swap the factors of a product or a fused
// step, which changes which NaN payload comes out, and the two decoders must agree byte for
// byte. A vertex's result does not depend on n or on its place in the batch.
void skin_vertices(const float* bones, const float* weights, uint32_t count, Vertex* vertices, uint32_t n);

// The eight-lane form under skin_vertices on processors with AVX2 and FMA (x86-64 only), for
// decoders that gather eight vertices' fields themselves: `lanes` (32-byte aligned) holds x, y,
// z, nx, ny, nz eight lanes each and gets the skinned ones; `weights` (aligned) eight lanes for
// each of the `count` weights.
bool skin_lanes_available();
void skin_lanes(const float* bones, const float* weights, uint32_t count, float* lanes);

}  // namespace halvard::gpu::vertex_elements
