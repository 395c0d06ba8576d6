#pragma once
// Turns a GE texture in guest memory into RGBA8 texels (0xAABBGGRR, rows from the top), and
// the small texture rules the backends share: sizes, mipmap levels, level checks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// Decodes level 0 of `state` into `out` (width x height texels). False for sizes of 0 or above
// 1024 (`out` untouched), formats 11-15, an empty range, texels or a DXT block outside guest
// memory (`out` then opaque black where nothing was decoded). A palette entry outside guest
// memory throws corvane::Error.
bool decode_texture(const corvane::GuestMemory& memory, const TextureState& state, std::vector<uint32_t>& out);

// 16, 16, 16, 32, 4, 8, 16, 32 for formats 0-7; 0 for every other value.
uint32_t bits_per_texel(TextureFormat format);
bool indexed(TextureFormat format);
// Bytes of guest memory level 0 covers (DXT: whole 4x4 blocks).
uint64_t texture_bytes(const TextureState& state);
// `state` with level `level` (1-7) as its level 0; any other level leaves it unchanged.
TextureState texture_level(const TextureState& state, uint32_t level);
// Levels sampled: level_count (at most 8) with a mipmapped min filter, else 1.
uint32_t sampled_level_count(const TextureState& state);
// Null when the level can be drawn, else why not ("is not half the level before it",
// "lies outside guest memory").
const char* mip_level_problem(const corvane::GuestMemory& memory, const TextureState& state, uint32_t level);
// 16 x log2(x) with a linear fraction from the top four mantissa bits; the sign plays no part.
int32_t ge_log16(float x);

// Internal, shared with the snapshots and the check.
// The plain decoder: fills `staging` (row bytes x height, already sized) byte by byte from guest
// memory, unswizzles it and converts texel by texel, reading every palette entry afresh.
// `out` must hold width x height opaque black texels.
void decode_texture_reference(const corvane::GuestMemory& memory, const TextureState& state,
                              std::vector<uint8_t>& staging, std::vector<uint32_t>& out);
// Unswizzles `size` bytes in place: 16-byte by 8-row blocks into rows of `row_bytes`. Leaves
// them as they are unless row_bytes is a multiple of 16 and height a multiple of 8. Uses the
// calling thread's scratch buffer.
void unswizzle_texture(uint8_t* bytes, size_t size, uint32_t row_bytes, uint32_t height);
// The same bytes as unswizzle_texture on bytes.data(), in one pass: the linear bytes are
// written into the calling thread's scratch buffer, which then trades places with `bytes`.
void unswizzle_texture_buffer(std::vector<uint8_t>& bytes, uint32_t row_bytes, uint32_t height);
// Palette entry `entry` of `state` read from guest memory, as 0xAABBGGRR.
uint32_t clut_color(const corvane::GuestMemory& memory, const TextureState& state, uint32_t entry);

}  // namespace halvard::gpu
