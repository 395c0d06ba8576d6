#pragma once
// One lane of the VFPU's vadd, vsub, vmul, vdiv and vscl, shared by the interpreter and
// translated code. A host compiler may swap the operands of a commutative instruction, which
// changes which NaN comes out when both are NaNs; here a NaN result from a NaN operand is
// always the first NaN operand, quieted, so every copy of this code gives the same bits.

#include <cstdint>

#include "runtime/vfpu_registers.h"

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

}  // namespace corvane
