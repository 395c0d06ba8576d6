#pragma once
// Guest FPU (coprocessor 1) semantics on host single precision. The interpreter
// and translated code share these routines so a guest function gives
// bit-identical results on either path. They avoid host behaviour that differs
// from the guest's: cvttss2si's 0x80000000 for NaN and overflow, SSE's default
// NaN 0xFFC00000, and the host's rounding-mode state (never read or changed).

#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/allegrex_context.h"
#include "runtime/decoder.h"

namespace corvane {

// The guest's NaN for invalid operations.
inline constexpr uint32_t kFpuDefaultNan = 0x7FC00000;
// fcr31 keeps bits 0..16, 23 and 24 on a write.
inline constexpr uint32_t kFcr31WriteMask = 0x0181FFFF;
inline constexpr uint32_t kFcr31Condition = 1u << 23;

// Integer rules of fpu_float_to_int.
enum FpuIntRule : uint32_t {
    kFpuRoundHalfUp = 0,   // round.w.s
    kFpuTruncate = 1,      // trunc.w.s
    kFpuCeiling = 2,       // ceil.w.s
    kFpuFloor = 3,         // floor.w.s
    kFpuByRoundingMode = 4 // cvt.w.s: fcr31's RM
};

namespace fpu_detail {

// Exact floor and ceiling of a double whose magnitude is below 2^32, without libm.
inline double floor_small(double v) {
    const double t = static_cast<double>(static_cast<int64_t>(v));
    return v < t ? t - 1.0 : t;
}
inline double ceil_small(double v) {
    const double t = static_cast<double>(static_cast<int64_t>(v));
    return v > t ? t + 1.0 : t;
}
inline double trunc_small(double v) { return static_cast<double>(static_cast<int64_t>(v)); }

inline bool is_nan_bits(uint32_t bits) { return (bits & 0x7FFFFFFF) > 0x7F800000; }

}  // namespace fpu_detail

// A float's bit pattern to a saturated 32-bit integer under the rule; rules
// above 3 take fcr31's rounding mode.
inline uint32_t fpu_float_to_int_rule(uint32_t rule, uint32_t fcr31, float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7FFFFFFF) >= 0x7F800000) return bits == 0xFF800000 ? 0x80000000u : 0x7FFFFFFFu;
    const double v = value;
    // Far outside the integer range: saturate by sign before any conversion.
    if (v >= 4294967296.0) return 0x7FFFFFFF;
    if (v <= -4294967296.0) return 0x80000000;
    if (rule > 3) {
        switch (fcr31 & 3) {
        case 0: {
            const double f = fpu_detail::floor_small(v);
            const double d = v - f;
            double r = f;
            if (d > 0.5) {
                r = f + 1.0;
            } else if (d == 0.5) {
                const int64_t fi = static_cast<int64_t>(f);
                r = (fi & 1) == 0 ? f : f + 1.0;
            }
            return r <= -2147483648.0   ? 0x80000000u
                   : r >= 2147483647.0 ? 0x7FFFFFFFu
                                        : static_cast<uint32_t>(static_cast<int32_t>(r));
        }
        case 1: rule = kFpuTruncate; break;
        case 2: rule = kFpuCeiling; break;
        default: rule = kFpuFloor; break;
        }
    }
    double r;
    switch (rule) {
    case kFpuRoundHalfUp: r = fpu_detail::floor_small(v + 0.5); break;
    case kFpuTruncate: r = fpu_detail::trunc_small(v); break;
    case kFpuCeiling: r = fpu_detail::ceil_small(v); break;
    default: r = fpu_detail::floor_small(v); break;
    }
    if (r <= -2147483648.0) return 0x80000000;
    if (r >= 2147483647.0) return 0x7FFFFFFF;
    return static_cast<uint32_t>(static_cast<int32_t>(r));
}

// The context form: the rule, and the rounding mode from fcr31 for rules above 3.
inline uint32_t fpu_float_to_int(const AllegrexContext& ctx, uint32_t rule, float value) {
    return fpu_float_to_int_rule(rule, ctx.fcr31, value);
}

// One of the sixteen conditions (low 4 bits); 8..15 act as 0..7 and nothing traps.
inline bool fpu_compare_values(uint32_t condition, float fs, float ft) {
    const bool un = fs != fs || ft != ft;
    switch (condition & 7) {
    case 0: return false;
    case 1: return un;
    case 2: return !un && fs == ft;
    case 3: return un || fs == ft;
    case 4: return !un && fs < ft;
    case 5: return un || fs < ft;
    case 6: return !un && fs <= ft;
    default: return un || fs <= ft;
    }
}

// c.cond.s: fpr[fs] (the rd field) against fpr[ft] (the rt field).
inline bool fpu_compare(const AllegrexContext& ctx, const DecodedInstruction& insn) {
    return fpu_compare_values(insn.word & 15, ctx.fpr[insn.rd], ctx.fpr[insn.rt]);
}

// Sets or clears the condition bit; every other fcr31 bit stays.
inline void fpu_set_condition(AllegrexContext& ctx, bool condition) {
    ctx.fcr31 = condition ? (ctx.fcr31 | kFcr31Condition) : (ctx.fcr31 & ~kFcr31Condition);
}

// An IEEE binary16 value (low 16 bits) to the single-precision bit pattern; exact.
inline uint32_t half_to_float(uint32_t half) {
    const uint32_t sign = (half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 31;
    const uint32_t mantissa = half & 0x3FF;
    if (exponent == 31) return sign | 0x7F800000 | (mantissa << 13);
    if (exponent != 0) return sign | (((half & 0x7FFF) << 13) + 0x38000000);
    if (mantissa == 0) return sign;
    const uint32_t p = 31 - static_cast<uint32_t>(std::countl_zero(mantissa));
    return sign | ((p + 103) << 23) | ((mantissa << (23 - p)) & 0x7FFFFF);
}

// Arithmetic. A NaN made from non-NaN operands (an invalid operation) is the
// guest's 0x7FC00000, never the host's 0xFFC00000. A NaN operand comes out
// quietened (bit 22 set), the first one when both are NaNs: chosen here, not
// by the host, whose pick follows the operand order the compiler happened to
// emit, which can differ between the interpreter and translated code.
inline float fpu_quiet(float a) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) | 0x00400000u); }
inline float fpu_invalid_result(float result, float a, float b) {
    if (result == result) [[likely]] return result;
    if (a != a) return fpu_quiet(a);
    if (b != b) return fpu_quiet(b);
    return std::bit_cast<float>(kFpuDefaultNan);
}
inline float fpu_add(float a, float b) { return fpu_invalid_result(a + b, a, b); }
inline float fpu_sub(float a, float b) { return fpu_invalid_result(a - b, a, b); }
inline float fpu_mul(float a, float b) { return fpu_invalid_result(a * b, a, b); }
inline float fpu_div(float a, float b) { return fpu_invalid_result(a / b, a, b); }
inline float fpu_sqrt(float a) {
    if (a != a) return fpu_quiet(a);
    if (a < 0.0f) return std::bit_cast<float>(kFpuDefaultNan);
    return std::sqrt(a);
}

// cvt.s.w: the signed integer pattern to the nearest float, ties to even.
inline float fpu_int_to_float(uint32_t bits) { return static_cast<float>(static_cast<int32_t>(bits)); }

// abs.s, neg.s: sign-bit operations; a NaN keeps its payload.
inline float fpu_abs(float a) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) & 0x7FFFFFFF); }
inline float fpu_neg(float a) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) ^ 0x80000000); }

}  // namespace corvane
