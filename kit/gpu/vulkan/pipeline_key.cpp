/*
 * Orders and compares pipeline keys, and turns lists of them into bytes and back. Encoding writes
 * a four-word header and then one fixed-size record per key; decoding checks the header against
 * the byte count before it reads any record. A field added to the key has to be carried through
 * the tuple, the equality and both record functions, or keys that differ in it are confused or
 * lose it when stored.
 */
#include "kit/gpu/vulkan/pipeline_key.h"

#include <bit>
#include <cstring>
#include <tuple>

namespace halvard::gpu {

namespace {

// The floats are compared by their bits, which gives NaN a place in the order and keeps 0.0 and
// -0.0 apart.
auto fields(const PipelineKey& k) {
    return std::make_tuple(k.blend_enable, k.blend_source, k.blend_destination, k.blend_equation, k.depth_test,
                           k.depth_write, k.depth_function, k.cull, k.cull_clockwise, k.colour_mask, k.alpha_test,
                           k.raw_vertices, k.alpha_output, k.stencil_state, k.stencil_values, k.colour_test,
                           k.colour_reference, k.colour_test_mask, k.depth_clamp, k.sixteen_bit, k.shader_blend, k.dither,
                           k.dither_rows01, k.dither_rows23, k.fixed_source, k.fixed_destination,
                           std::bit_cast<uint32_t>(k.pixel_scale_x), std::bit_cast<uint32_t>(k.pixel_scale_y));
}

// Assembled byte by byte, so the stored form is little-endian on any host and the address needs no
// alignment.
uint32_t load_word(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void store_word(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

bool operator<(const PipelineKey& a, const PipelineKey& b) { return fields(a) < fields(b); }
// Spelled out rather than through the tuple: this runs once per draw.
bool operator==(const PipelineKey& a, const PipelineKey& b) {
    // Has to cover the same fields as the tuple, floats by their bits too; otherwise two keys
    // could be equal here and yet sort apart.
    return a.blend_enable == b.blend_enable && a.blend_source == b.blend_source &&
           a.blend_destination == b.blend_destination && a.blend_equation == b.blend_equation &&
           a.depth_test == b.depth_test && a.depth_write == b.depth_write && a.depth_function == b.depth_function &&
           a.cull == b.cull && a.cull_clockwise == b.cull_clockwise && a.colour_mask == b.colour_mask &&
           a.alpha_test == b.alpha_test && a.raw_vertices == b.raw_vertices && a.alpha_output == b.alpha_output &&
           a.stencil_state == b.stencil_state && a.stencil_values == b.stencil_values &&
           a.colour_test == b.colour_test && a.colour_reference == b.colour_reference &&
           a.colour_test_mask == b.colour_test_mask && a.depth_clamp == b.depth_clamp &&
           a.sixteen_bit == b.sixteen_bit && a.shader_blend == b.shader_blend && a.dither == b.dither && a.dither_rows01 == b.dither_rows01 &&
           a.dither_rows23 == b.dither_rows23 && a.fixed_source == b.fixed_source &&
           a.fixed_destination == b.fixed_destination &&
           std::bit_cast<uint32_t>(a.pixel_scale_x) == std::bit_cast<uint32_t>(b.pixel_scale_x) &&
           std::bit_cast<uint32_t>(a.pixel_scale_y) == std::bit_cast<uint32_t>(b.pixel_scale_y);
}

// Writes w[0] to w[24], so the caller's array needs room for 25 words.
void pipeline_key_record(const PipelineKey& k, uint32_t* w) {
    w[0] = k.blend_enable;
    w[1] = k.blend_source;
    w[2] = k.blend_destination;
    w[3] = k.blend_equation;
    w[4] = k.depth_test;
    w[5] = k.depth_write;
    w[6] = k.depth_function;
    w[7] = k.cull;
    w[8] = k.cull_clockwise;
    w[9] = k.colour_mask;
    w[10] = k.alpha_test;
    w[11] = k.raw_vertices;
    w[12] = k.alpha_output;
    w[13] = k.stencil_state;
    w[14] = k.stencil_values;
    // Depth clamp shares this word as bit 3, above the three bits of the colour test: test 5 with
    // clamping gives 13, which reads back as 13 & 7 = 5 and 13 >> 3 = 1.
    w[15] = k.colour_test | (k.depth_clamp != 0 ? 8u : 0u);
    w[16] = k.colour_reference;
    w[17] = k.colour_test_mask;
    // Bits 0 and 1 hold sixteen_bit, bit 2 dither and bit 3 shader_blend: 2 with both flags set
    // gives 14.
    w[18] = k.sixteen_bit | (k.dither != 0 ? 4u : 0u) | (k.shader_blend != 0 ? 8u : 0u);
    w[19] = k.dither_rows01;
    w[20] = k.dither_rows23;
    w[21] = k.fixed_source;
    w[22] = k.fixed_destination;
    w[23] = std::bit_cast<uint32_t>(k.pixel_scale_x);
    w[24] = std::bit_cast<uint32_t>(k.pixel_scale_y);
}

// Undoes pipeline_key_record. Flags become plain booleans and the masks drop bits outside a
// field's width, so stray bits in a stored word do not make a separate key.
PipelineKey pipeline_key_from_record(const uint32_t* w) {
    PipelineKey k;
    k.blend_enable = w[0] != 0;
    k.blend_source = w[1];
    k.blend_destination = w[2];
    k.blend_equation = w[3];
    k.depth_test = w[4] != 0;
    k.depth_write = w[5] != 0;
    k.depth_function = w[6];
    k.cull = w[7] != 0;
    k.cull_clockwise = w[8] != 0;
    k.colour_mask = w[9] & 0xF;
    k.alpha_test = w[10] != 0;
    k.raw_vertices = w[11] != 0;
    // An output mode of 5 or more falls back to 0.
    k.alpha_output = w[12] < 5 ? w[12] : 0;
    k.stencil_state = w[13] & 0x1FFF;
    k.stencil_values = w[14] & 0xFFFFFF;
    k.colour_test = w[15] & 7;
    k.depth_clamp = (w[15] >> 3) & 1;
    k.colour_reference = w[16] & 0xFFFFFF;
    k.colour_test_mask = w[17] & 0xFFFFFF;
    k.sixteen_bit = w[18] & 3;
    k.dither = (w[18] >> 2) & 1;
    k.shader_blend = (w[18] >> 3) & 1;
    k.dither_rows01 = w[19];
    k.dither_rows23 = w[20];
    k.fixed_source = w[21] & 0xFFFFFF;
    k.fixed_destination = w[22] & 0xFFFFFF;
    k.pixel_scale_x = std::bit_cast<float>(w[23]);
    k.pixel_scale_y = std::bit_cast<float>(w[24]);
    return k;
}

std::vector<uint8_t> encode_pipeline_keys(std::span<const PipelineKey> keys) {
    // Keys beyond the maximum are left out, and the header holds the number actually written,
    // which decode_pipeline_keys checks against the size.
    const size_t count = keys.size() < kPipelineKeysMax ? keys.size() : kPipelineKeysMax;
    std::vector<uint8_t> out;
    out.reserve(16 + count * kPipelineKeyWords * 4);
    store_word(out, kPipelineKeysMagic);
    store_word(out, kPipelineKeysVersion);
    store_word(out, kPipelineKeyWords);
    store_word(out, static_cast<uint32_t>(count));
    uint32_t record[kPipelineKeyWords];
    for (size_t i = 0; i < count; ++i) {
        pipeline_key_record(keys[i], record);
        for (uint32_t word : record) store_word(out, word);
    }
    return out;
}

// Returns false with keys empty when the bytes do not check out; whatever keys held before is gone
// in either case.
bool decode_pipeline_keys(std::span<const uint8_t> bytes, std::vector<PipelineKey>& keys) {
    keys.clear();
    // Ensures that the 16 header bytes exist before they are loaded.
    if (bytes.size() < 16 || bytes.size() > kPipelineKeysMaxBytes || bytes.size() % 4 != 0) return false;
    const size_t words = bytes.size() / 4;
    if (load_word(&bytes[0]) != kPipelineKeysMagic || load_word(&bytes[4]) != kPipelineKeysVersion ||
        load_word(&bytes[8]) != kPipelineKeyWords) {
        return false;
    }
    const uint64_t count = load_word(&bytes[12]);
    // The size must match exactly, so truncated data and trailing bytes are both refused, and the
    // reserve and the loop below stay within it. With 25 words a key, 2 keys need 54 words, or 216
    // bytes. The 64-bit count keeps the product from wrapping.
    if (count * kPipelineKeyWords + 4 != words) return false;
    keys.reserve(count);
    uint32_t record[kPipelineKeyWords];
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = &bytes[16 + i * kPipelineKeyWords * 4];
        for (uint32_t w = 0; w < kPipelineKeyWords; ++w) record[w] = load_word(at + 4 * w);
        keys.push_back(pipeline_key_from_record(record));
    }
    return true;
}

}  // namespace halvard::gpu
