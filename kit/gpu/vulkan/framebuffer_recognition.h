#pragma once
// Recognising a draw's texture as a region of a render target, from the sparse snapshot of
// guest words kept under each target: as long as the guest has not rewritten them, the
// target's picture on the GPU is the texture. Pure over guest memory and the targets.

#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// One render target as recognition sees it.
struct TargetView {
    uint32_t address = 0;
    uint32_t stride = 0;
    uint32_t pixel_format = 3;  // 3 = 8888, else 16-bit
    bool layouts_ready = false;
    uint64_t version = 0;  // draw serial of its last draw
    const std::vector<uint32_t>* guest_words = nullptr;
};

struct TargetMatch {
    int index = -1;  // into the views; -1 none
    uint32_t x = 0;
    uint32_t y = 0;
};

// The guest bytes a target covers: stride x 272 x bytes per pixel.
uint64_t target_bytes(uint32_t stride, uint32_t pixel_format);

// One little-endian word every 256 bytes of the target's range; empty when guest memory
// does not hold the whole range.
std::vector<uint32_t> snapshot_words(const corvane::GuestMemory& memory, uint32_t address, uint32_t stride,
                                     uint32_t pixel_format);

// The target (views in address order) whose picture the texture shows, and the texture's
// first texel's position in it.
TargetMatch find_target_texture(const corvane::GuestMemory& memory, const TextureState& texture,
                                const std::vector<TargetView>& targets);

}  // namespace halvard::gpu
