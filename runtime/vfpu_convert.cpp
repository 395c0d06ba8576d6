// VFPU half-float, byte, halfword and colour conversions.

#include "runtime/vfpu_convert.h"

#include <bit>

#include "runtime/fpu.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

namespace {

// Converts and repacks vector lanes as raw 32-bit patterns. The usual path is gather_bits, which
// applies the source prefix, then integer work on the patterns, then write_bits, which applies the
// destination prefix and resets all three, so the gather must come first. vfpu_vf2h reads its
// lanes itself, and vfpu_vt5650 stores without write_bits. Sizes are first forced into 1 to 4, so
// 0 acts as 1.
unsigned clamp_size(unsigned n) { return n < 1 ? 1 : (n > 4 ? 4 : n); }

// The source lanes as patterns after the source prefix (n-lane form).
void gather_bits(const AllegrexContext& ctx, uint32_t out[4], uint32_t vs, unsigned n) {
    float s[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    for (unsigned i = 0; i < 4; ++i) out[i] = vfpu_bits(s[i]);
}

void write_bits(AllegrexContext& ctx, const uint32_t words[4], uint32_t vd, unsigned n) {
    float lanes[4];
    for (unsigned i = 0; i < 4; ++i) lanes[i] = vfpu_float(words[i]);
    write_vfpu_result(ctx, lanes, vd, n);
}

}  // namespace

uint16_t vfpu_float_to_half(uint32_t x) {
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t e = (x >> 23) & 0xFF;
    const uint32_t m = x & 0x7FFFFF;
    if (e == 0) return static_cast<uint16_t>(sign);
    if (e == 255) return static_cast<uint16_t>(m != 0 ? sign | 0x7E00 | (x & 0x1FF) : sign | 0x7C00);
    if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00);
    if (e >= 113) {
        // Adding the first dropped bit rounds halves away from zero. For 0x3F7FF000, e is 126 and
        // q is 0x3FF + 1 = 0x400, so the result is 0x3C00.
        const uint32_t q = (m >> 13) + ((x >> 12) & 1);
        if (q != 0x400) return static_cast<uint16_t>(sign | ((e - 112) << 10) | q);
        // The rounding carried into the exponent.
        if (e - 111 >= 31) return static_cast<uint16_t>(sign | 0x7C00);
        return static_cast<uint16_t>(sign | ((e - 111) << 10));
    }
    // Below the half's normal range the leading 1 is made explicit and shifted into units of
    // 2^-24. At e = 102 only the rounding bit is left, so 2^-25 becomes 1; smaller inputs give a
    // signed zero.
    if (e >= 102) {
        const uint32_t full = m | 0x800000;
        const uint32_t q = (full >> (126 - e)) + ((full >> (125 - e)) & 1);
        return static_cast<uint16_t>(q > 0x3FF ? sign | 0x400 : sign | q);
    }
    return static_cast<uint16_t>(sign);
}

uint32_t vfpu_half_to_float(uint32_t half) {
    if (((half >> 10) & 31) == 31) return ((half & 0x8000) << 16) | 0x7F800000 | (half & 0x3FF);
    return half_to_float(half & 0xFFFF);
}

void vfpu_vf2h(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    float raw[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    read_vfpu_vector(ctx, raw, vs, n);
    // The four-lane form lets the prefix fill lanes past n: with n = 1, a swizzle of 0 in lane 1
    // repeats the half in the upper 16 bits.
    vfpu_apply_prefix(ctx.source_prefix(), raw, 4);
    uint32_t h[4];
    for (unsigned i = 0; i < 4; ++i) h[i] = vfpu_float_to_half(vfpu_bits(raw[i]));
    const uint32_t words[4] = {h[0] | (h[1] << 16), h[2] | (h[3] << 16), 0, 0};
    write_bits(ctx, words, vd, n >= 3 ? 2 : 1);
}

void vfpu_vh2f(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    uint32_t s[4];
    gather_bits(ctx, s, vs, n);
    const uint32_t words[4] = {vfpu_half_to_float(s[0] & 0xFFFF), vfpu_half_to_float(s[0] >> 16),
                               vfpu_half_to_float(s[1] & 0xFFFF), vfpu_half_to_float(s[1] >> 16)};
    write_bits(ctx, words, vd, n == 1 ? 2 : 4);
}

void vfpu_vi2uc(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    uint32_t s[4];
    gather_bits(ctx, s, vs, n);
    uint32_t word = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Negative lanes clamp to 0; otherwise bits 30 to 23 are the byte, so 0x40000000 gives
        // 0x80.
        const uint32_t byte = static_cast<int32_t>(s[i]) < 0 ? 0 : (s[i] >> 23) & 0xFF;
        word |= byte << (8 * i);
    }
    const uint32_t words[4] = {word, 0, 0, 0};
    write_bits(ctx, words, vd, 1);
}

void vfpu_vi2s(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    uint32_t s[4];
    gather_bits(ctx, s, vs, n);
    // Lanes beyond n are zero after the gather, so their halfwords are 0.
    const uint32_t words[4] = {(s[0] >> 16) | (s[1] & 0xFFFF0000), (s[2] >> 16) | (s[3] & 0xFFFF0000), 0, 0};
    write_bits(ctx, words, vd, (n + 1) / 2);
}

void vfpu_vt5650(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    uint32_t s[4];
    gather_bits(ctx, s, vs, n);
    // Keeps the top 5, 6 and 5 bits of the three low bytes and drops the fourth: 0x00FF8040
    // becomes 0xFC08.
    auto colour = [](uint32_t x) { return ((x >> 3) & 0x1F) | ((x >> 5) & 0x7E0) | ((x >> 8) & 0xF800); };
    uint32_t c[4] = {0, 0, 0, 0};
    for (unsigned i = 0; i < n; ++i) c[i] = colour(s[i]);
    const uint32_t word0 = c[0] | (c[1] << 16);
    if (n <= 2) {
        set_vfpu_reg_bits(ctx, vfpu_single_index(vd), word0);
    } else {
        set_vfpu_reg_bits(ctx, vfpu_lane_index(vd, 2, 0), word0);
        set_vfpu_reg_bits(ctx, vfpu_lane_index(vd, 2, 1), c[2] | (c[3] << 16));
    }
}

void vfpu_int_widen(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned sub_operation) {
    n = clamp_size(n);
    uint32_t s[4];
    gather_bits(ctx, s, vs, n);
    uint32_t d[4] = {0, 0, 0, 0};
    unsigned lanes = 4;
    switch (sub_operation & 3) {
    case kVfpuUc2i:
        // Repeating the byte and shifting right once keeps the lane non-negative over the full
        // range: 0xFF gives 0x7FFFFFFF, 0x80 gives 0x40404040. Only s[0] is read, whatever n is.
        for (unsigned i = 0; i < 4; ++i) d[i] = (((s[0] >> (8 * i)) & 0xFF) * 0x01010101u) >> 1;
        break;
    case kVfpuC2i:
        for (unsigned i = 0; i < 4; ++i) d[i] = (s[0] << (24 - 8 * i)) & 0xFF000000;
        break;
    case kVfpuUs2i:
        d[0] = (s[0] & 0xFFFF) << 15;
        // The upper halfword lands in bits 30 to 15, leaving the sign clear; the mask removes the
        // lower halfword's bits that the shift brought down.
        d[1] = (s[0] >> 1) & 0x7FFF8000;
        d[2] = (s[1] & 0xFFFF) << 15;
        d[3] = (s[1] >> 1) & 0x7FFF8000;
        lanes = n == 1 ? 2 : 4;
        break;
    default:
        d[0] = s[0] << 16;
        d[1] = s[0] & 0xFFFF0000;
        d[2] = s[1] << 16;
        d[3] = s[1] & 0xFFFF0000;
        lanes = n == 1 ? 2 : 4;
        break;
    }
    write_bits(ctx, d, vd, lanes);
}

}  // namespace corvane
