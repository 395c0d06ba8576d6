#pragma once
// The draw state a pipeline is made for, its order, and the record form kept in
// pipeline_keys.bin so later runs can make the pipelines of earlier ones in the background.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvard::gpu {

struct PipelineKey {
    uint8_t blend_enable = 0;
    uint32_t blend_source = 0;
    uint32_t blend_destination = 0;
    uint32_t blend_equation = 0;
    uint8_t depth_test = 0;
    uint8_t depth_write = 0;
    uint32_t depth_function = 0;
    uint8_t cull = 0;
    uint8_t cull_clockwise = 0;
    uint32_t colour_mask = 0;
    uint8_t alpha_test = 0;
    uint8_t raw_vertices = 0;
    uint32_t alpha_output = 0;
    uint32_t stencil_state = 0;
    uint32_t stencil_values = 0;
    uint32_t colour_test = 0;
    uint32_t colour_reference = 0;
    uint32_t colour_test_mask = 0;
    uint8_t depth_clamp = 0;
    uint32_t sixteen_bit = 0;
    // A 32-bit target whose GE blend the blend unit cannot do (doubled factors, the absolute
    // difference, two fixed colours): blended in the fragment program over the target.
    uint8_t shader_blend = 0;
    uint8_t dither = 0;
    uint32_t dither_rows01 = 0;
    uint32_t dither_rows23 = 0;
    uint32_t fixed_source = 0;
    uint32_t fixed_destination = 0;
    float pixel_scale_x = 0;
    float pixel_scale_y = 0;
};

// Field by field in declaration order, as unsigned numbers (floats by their bits).
bool operator<(const PipelineKey& a, const PipelineKey& b);
bool operator==(const PipelineKey& a, const PipelineKey& b);

inline constexpr uint32_t kPipelineKeysMagic = 0x56484A51;  // "QJHV" little-endian
inline constexpr uint32_t kPipelineKeysVersion = 5;
inline constexpr uint32_t kPipelineKeyWords = 25;
inline constexpr uint32_t kPipelineKeysMax = 4096;
inline constexpr size_t kPipelineKeysMaxBytes = 16 + size_t{kPipelineKeysMax} * 100;

// The 25-word record of a key, and a key back from a record (the values masked to their ranges).
void pipeline_key_record(const PipelineKey& key, uint32_t* words);
PipelineKey pipeline_key_from_record(const uint32_t* words);

// The whole file for these keys in their order; records after the 4096th are left out.
std::vector<uint8_t> encode_pipeline_keys(std::span<const PipelineKey> keys);
// The keys of a file's bytes; false (and no keys) when its length, header or count is wrong.
bool decode_pipeline_keys(std::span<const uint8_t> bytes, std::vector<PipelineKey>& keys);

}  // namespace halvard::gpu
