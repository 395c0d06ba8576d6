#pragma once
// A copy of everything one texture's decoding needs, taken on the main thread, so that any
// thread can decode it without touching guest memory.

#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

struct TextureSnapshot {
    TextureState state;
    uint32_t row_bytes = 0;       // bits per texel x stride / 8
    std::vector<uint8_t> texels;  // row_bytes x height bytes as in guest memory (still swizzled)
    std::vector<uint8_t> clut;    // indexed formats: 512 palette entries; else empty
};

// Main thread. False when the texture cannot be snapshotted (sizes of 0 or above 1024, DXT and
// unknown formats, an empty range, texels or palette not in one host block): decode it with
// decode_texture instead. After a refusal the snapshot's contents are not to be used.
bool snapshot_texture(const corvane::GuestMemory& memory, const TextureState& state, TextureSnapshot& snapshot);

// Any thread, one thread per snapshot. Decodes as decode_texture does into width x height
// texels; unswizzles `snapshot` in place, so a snapshot is decoded once. Never fails.
bool decode_snapshot(TextureSnapshot& snapshot, std::vector<uint32_t>& out);

// Palette entry `entry` from the snapshot's copy; opaque black past its end.
uint32_t snapshot_clut_color(const TextureSnapshot& snapshot, uint32_t entry);

}  // namespace halvard::gpu
