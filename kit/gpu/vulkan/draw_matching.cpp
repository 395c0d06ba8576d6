#include "kit/gpu/vulkan/draw_matching.h"

namespace halvard::gpu::interpolation {

std::array<float, 16> viewport_into_clip(const DrawCall& draw, float sx, float sy) {
    std::array<float, 16> v{};
    v[10] = 1.0f;
    v[15] = 1.0f;
    const ViewportState& vp = draw.viewport;
    if (!draw.through && vp.scale_x != 0.0f && vp.scale_y != 0.0f) {
        v[0] = sx * 2.0f * vp.scale_x / 480.0f;
        v[5] = sy * 2.0f * vp.scale_y / 272.0f;
        v[12] = sx * (2.0f * (vp.center_x - vp.offset_x) / 480.0f - 1.0f);
        v[13] = sy * (2.0f * (vp.center_y - vp.offset_y) / 272.0f - 1.0f);
    } else {
        v[0] = sx;
        v[5] = sy;
    }
    return v;
}

}  // namespace halvard::gpu::interpolation
