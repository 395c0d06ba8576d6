#pragma once
// DXT1/3/5 blocks (4 x 4 texels) into RGBA8 texels (0xAABBGGRR): one portable decoder, and a
// wide one on x86-64 processors with AVX2 that gives the same texels byte for byte.

#include <cstddef>
#include <cstdint>

namespace halvard::gpu::dxt_blocks {

// The 16 texels of one block (`format` 8, 9 or 10) into four rows of `stride` texels.
void decode_block(const uint8_t* block, uint32_t format, uint32_t* out, size_t stride);

// `count` whole blocks that follow one another in memory, side by side: block i into the four
// rows of `stride` texels at out + 4i. Takes the wide decoder where the processor has one.
void decode_row(const uint8_t* blocks, uint32_t count, uint32_t format, uint32_t* out, size_t stride);

// The wide decoder alone, for the comparison with the portable one: false when this build or
// processor has none, and then nothing is written.
bool decode_row_wide(const uint8_t* blocks, uint32_t count, uint32_t format, uint32_t* out, size_t stride);

}  // namespace halvard::gpu::dxt_blocks
