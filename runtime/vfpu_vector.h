#pragma once
// VFPU vector operations carried out out of line: cross and quaternion
// products, lane sums and averages, dot products, scaling, minimum and maximum,
// comparisons, conditional moves, one's complement and the rotation vector.
// Each takes register numbers and the operand size n (1 to 4) already decoded,
// applies the prefixes and resets them. The interpreter calls all of them;
// translated code calls those it does not write inline, and vfpu_vhdp,
// vfpu_vmin_vmax and vfpu_vcmp where it cannot resolve the prefixes.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

// vcrsp.t (n = 3) and vqmul.q (n = 4); the same encoding with n 1 or 2 as well.
void vfpu_vcrsp_vqmul(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n);
// vfad (average false) and vavg (average true).
void vfpu_vfad_vavg(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, bool average);
void vfpu_vdot(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n);
void vfpu_vhdp(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n);
void vfpu_vscl(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n);
// vmin (maximum false) and vmax (maximum true).
void vfpu_vmin_vmax(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n, bool maximum);
// op: bits 23 to 25 of the word, 5 vscmp, 6 vsge, 7 vslt.
void vfpu_vscmp_vsge_vslt(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n, unsigned op);
// condition: bits 0 to 3 of the word (FL EQ LT LE TR NE GE GT EZ EN EI ES NZ NN NI NS).
void vfpu_vcmp(AllegrexContext& ctx, uint32_t vs, uint32_t vt, unsigned n, unsigned condition);
// vcmovt (false_flag false) and vcmovf; imm3 is bits 16 to 18 of the word.
void vfpu_vcmov(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned imm3, bool false_flag);
void vfpu_vocp(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n);
// imm5: bits 16 to 20 of the word (cosine lane, sine lane, negated sine).
void vfpu_vrot(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned imm5);

}  // namespace corvane
