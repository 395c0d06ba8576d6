#pragma once
// What a textured draw binds: the descriptor set its texture was found or made with, the
// levels the draw may assume, and for a render target sampled as a texture the rectangle
// it occupies; and the texture flags that follow from them.

#include <array>
#include <cstdint>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu {

struct DrawTexture {
    uint64_t set = 0;  // the VkDescriptorSet; 0 binds the white texture
    uint32_t levels = 1;
    bool placed = false;  // a render target's copy, placed through uv_remap
    bool detail = false;  // sampled with the texture-detail sampler
    std::array<float, 4> uv_remap{1, 1, 0, 0};
};

// The flags of a textured draw from the clamp flags `flags` (1 plus the clamp bits): the
// render-target bit, or for two levels and more the level rule, the blend of levels and the
// level bias in sixteenths (the automatic rule gains the target's upscale, detail loses it);
// detail adds its own bit. `target_width` is the draw's target width in host pixels.
uint32_t textured_flags(const TextureState& texture, uint32_t flags, const DrawTexture& bound, uint32_t target_width);

// The placement of a texture at (x, y) of a render target: (width / 480, height / 272, x / 480, y / 272).
std::array<float, 4> target_uv_remap(const TextureState& texture, uint32_t x, uint32_t y);

}  // namespace halvard::gpu
