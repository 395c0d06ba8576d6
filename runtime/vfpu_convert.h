#pragma once
// VFPU conversions: half floats, bytes, halfwords and 5-6-5 colours.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

// A single-precision pattern to a half float: round half away from zero,
// overflow to infinity, a NaN stays quiet keeping its low 9 mantissa bits.
uint16_t vfpu_float_to_half(uint32_t bits);
// A half to a single-precision pattern: as half_to_float, except that an
// exponent of 31 keeps its 10-bit mantissa unshifted (a NaN stays a NaN).
uint32_t vfpu_half_to_float(uint32_t half);

void vfpu_vf2h(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
void vfpu_vh2f(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
void vfpu_vi2uc(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
void vfpu_vi2s(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
// Stores its words directly: no destination prefix, and the prefixes stay.
void vfpu_vt5650(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);

// sub-operation: bits 16 and 17 of the word.
inline constexpr unsigned kVfpuUc2i = 0, kVfpuC2i = 1, kVfpuUs2i = 2, kVfpuS2i = 3;
void vfpu_int_widen(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned sub_operation);

}  // namespace corvane
