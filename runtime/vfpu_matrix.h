#pragma once
// VFPU matrix copy, scale and initialisation. Only the last vector of the n x n
// result sees the prefixes; the others are computed plainly. Translated code
// calls all three.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

inline constexpr unsigned kVfpuMatrixIdentity = 3;
inline constexpr unsigned kVfpuMatrixZero = 6;
inline constexpr unsigned kVfpuMatrixOnes = 7;

void vfpu_vmmov(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
// vt is the single register holding the scale.
void vfpu_vmscl(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n);
// kind: 3 vmidt, 6 vmzero, 7 vmone; other kinds and sizes outside 1 to 4 do nothing.
void vfpu_matrix_init(AllegrexContext& ctx, uint32_t vd, unsigned n, unsigned kind);

}  // namespace corvane
