/*
 * Packs the sampling choices for a texture into one flag word by plain addition, so each field has
 * to stay inside its own bits, and works out where a texture lies in a 480 x 272 target.
 */
#include "kit/gpu/vulkan/draw_textures.h"

#include <algorithm>
#include <cmath>

#include "kit/gpu/texture_decoder.h"

namespace halvard::gpu {

uint32_t textured_flags(const TextureState& texture, uint32_t flags, const DrawTexture& bound, uint32_t target_width) {
    if (bound.placed) return flags + (1u << 20);
    if (bound.levels < 2) return flags;
    int32_t bias = 0;
    uint32_t mode_bits = 32;
    const bool automatic = texture.level_mode != 1 && texture.level_mode != 2;
    if (texture.level_mode == 2) {
        bias = ge_log16(texture.lod_slope) + texture.level_bias + 16;
        mode_bits = 96;
    } else if (texture.level_mode == 1) {
        bias = texture.level_bias;
        mode_bits = 64;
    }
    int32_t upscale = 0;
    // Sixteen steps make one level: a 960-pixel target gives log2(2) * 16 = 16.
    if (target_width > 480) upscale = static_cast<int32_t>(std::lround(std::log2(target_width / 480.0) * 16.0));
    bias = bias + (automatic ? upscale : 0) - (bound.detail ? upscale : 0);
    // The clamp keeps bias + 2048 within 0 to 4095, so times 256 it fills bits 8 to 19 and cannot
    // carry into bit 20.
    bias = std::clamp(bias, -2048, 2047);
    flags += ((texture.min_filter & 2) != 0 ? 128u : 0u) + mode_bits + 256u * static_cast<uint32_t>(bias + 2048);
    if (bound.detail) flags += 1u << 21;
    return flags;
}

std::array<float, 4> target_uv_remap(const TextureState& texture, uint32_t x, uint32_t y) {
    return {texture.width / 480.0f, texture.height / 272.0f, x / 480.0f, y / 272.0f};
}

}  // namespace halvard::gpu
