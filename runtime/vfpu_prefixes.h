#pragma once
// The three VFPU prefix registers: the source and target prefixes swizzle, take
// absolute values of, replace by constants or negate operand lanes; the
// destination prefix saturates and masks the lanes written. Every operation that
// consumes them resets them afterwards (source and target to 0xE4, destination
// to 0).

#include <cstdint>

#include "runtime/allegrex_context.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

// Lane i of the zero-padded lanes c under a prefix word, reading only lanes
// below size (a swizzle at or beyond size gives +0.0). The sign operations act on
// the bit pattern, so a NaN keeps its payload.
float vfpu_prefix_lane(uint32_t prefix, const float c[4], unsigned size, unsigned lane);

// The n-lane form: lanes 0 to n - 1 rewritten under prefix, lanes at and beyond n
// untouched; nothing happens for the identity 0xE4. With n = 4 this is the
// 4-lane form, which dot products use on zero-padded operands.
void vfpu_apply_prefix(uint32_t prefix, float lanes[4], unsigned n);

// which 0: source prefix, 1: target prefix, 2 or more: nothing.
void apply_source_prefix(const AllegrexContext& ctx, float lanes[4], unsigned n, unsigned which);

// Zero-fills out, reads n lanes of vector r and applies the prefix chosen by which.
void gather_vfpu_operand(const AllegrexContext& ctx, float out[4], uint32_t r, unsigned n, unsigned which);

// A destination saturation mode (0 to 3) applied to x: 1 clamps to [0, 1] and 3 to
// [-1, 1] by maxNum then minNum (a NaN becomes the lower bound, -0 under mode 1
// becomes +0); 0 and 2 leave x.
float vfpu_saturate(float x, unsigned mode);

// Whether lane i under a source or target prefix reads past an n-lane operand: no
// constant and a swizzle of n or more (vmin, vmax and the compare-and-set operations
// leave such a lane +0).
inline bool vfpu_prefix_reads_past(uint32_t prefix, unsigned lane, unsigned n) {
    return ((prefix >> (12 + lane)) & 1) == 0 && ((prefix >> (2 * lane)) & 3) >= n;
}

// Source and target prefixes to 0xE4, destination prefix to 0.
inline void reset_vfpu_prefixes(AllegrexContext& ctx) {
    ctx.source_prefix() = kVfpuIdentityPrefix;
    ctx.target_prefix() = kVfpuIdentityPrefix;
    ctx.destination_prefix() = 0;
}

// Writes lanes 0 to min(n, 4) - 1 to vector vd (single addressing for n = 1)
// through the destination prefix's saturation and write mask, then resets the
// prefixes, also when n is 0.
void write_vfpu_result(AllegrexContext& ctx, const float lanes[4], uint32_t vd, unsigned n);

// One prefixed source lane as translated code reads it: the prefix word and the
// zero-filled 4-lane array of the raw operand.
struct VfpuLaneSource {
    const uint32_t* prefix;
    const float* lanes;
};
// One copy per operand size: lanes at and beyond the size read as +0.0.
float vfpu_prefixed_lane_single(VfpuLaneSource source, unsigned lane);
float vfpu_prefixed_lane_pair(VfpuLaneSource source, unsigned lane);
float vfpu_prefixed_lane_triple(VfpuLaneSource source, unsigned lane);
// The quad copy: every lane of the array is read.
float vfpu_prefixed_lane(VfpuLaneSource source, unsigned lane);

}  // namespace corvane
