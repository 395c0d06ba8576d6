#pragma once
// One lane of the VFPU's vadd, vsub, vmul, vdiv and vscl (and of vcrs.t, vbfy1, vsgn and
// vsocp), shared by the interpreter and translated code. A host compiler may swap the
// operands of a commutative instruction, which changes which NaN comes out when both are
// NaNs; here a NaN result from a NaN operand is always the first NaN operand, quieted, so
// every copy of this code gives the same bits.

#include <cstdint>

#include "runtime/vfpu_registers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

inline bool vfpu_lane_is_nan(float x) { return (vfpu_bits(x) & 0x7FFFFFFFu) > 0x7F800000u; }

// The result when the plain operation gave a NaN: the first NaN operand quieted, or the
// operation's own NaN (an invalid operation on numbers, such as inf - inf).
inline float vfpu_lane_nan(float a, float b, float result) {
    if (vfpu_lane_is_nan(a))
        return vfpu_float(vfpu_bits(a) | 0x00400000u);
    if (vfpu_lane_is_nan(b))
        return vfpu_float(vfpu_bits(b) | 0x00400000u);
    return result;
}

inline float vfpu_lane_add(float a, float b) {
    const float r = a + b;
    return vfpu_lane_is_nan(r) ? vfpu_lane_nan(a, b, r) : r;
}
inline float vfpu_lane_sub(float a, float b) {
    const float r = a - b;
    return vfpu_lane_is_nan(r) ? vfpu_lane_nan(a, b, r) : r;
}
inline float vfpu_lane_mul(float a, float b) {
    const float r = a * b;
    return vfpu_lane_is_nan(r) ? vfpu_lane_nan(a, b, r) : r;
}
inline float vfpu_lane_div(float a, float b) {
    const float r = a / b;
    return vfpu_lane_is_nan(r) ? vfpu_lane_nan(a, b, r) : r;
}

// vsgn: 1, -1 or 0 (a NaN and both zeros give +0).
inline float vfpu_sign_lane(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }

// vsocp's clamp to [0, 1]; a NaN passes.
inline float vfpu_clamp_unit(float x) {
    if (x < 0.0f) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

// Four lanes of vadd, vsub, vmul or vdiv at once (vscl passes its scalar four times), for
// translated quads: one vector instruction when no lane comes out a NaN, which gives each
// lane exactly the one-lane operation's bits; else every lane by the one-lane function.
enum class VfpuLaneOp { add, sub, mul, div };

template <VfpuLaneOp op>
inline void vfpu_lanes4(const float s[4], const float t[4], float d[4]) {
#if defined(__SSE2__)
    const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(t);
    __m128 r;
    if constexpr (op == VfpuLaneOp::add) r = _mm_add_ps(a, b);
    else if constexpr (op == VfpuLaneOp::sub) r = _mm_sub_ps(a, b);
    else if constexpr (op == VfpuLaneOp::mul) r = _mm_mul_ps(a, b);
    else r = _mm_div_ps(a, b);
    if (_mm_movemask_ps(_mm_cmpunord_ps(r, r)) == 0) [[likely]] {
        _mm_storeu_ps(d, r);
        return;
    }
#endif
    for (unsigned i = 0; i < 4; ++i) {
        if constexpr (op == VfpuLaneOp::add) d[i] = vfpu_lane_add(s[i], t[i]);
        else if constexpr (op == VfpuLaneOp::sub) d[i] = vfpu_lane_sub(s[i], t[i]);
        else if constexpr (op == VfpuLaneOp::mul) d[i] = vfpu_lane_mul(s[i], t[i]);
        else d[i] = vfpu_lane_div(s[i], t[i]);
    }
}

}  // namespace corvane
