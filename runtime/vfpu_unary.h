#pragma once
// One lane of the VFPU's unary group (vmov, vabs, vneg, vsat0, vsat1, vrcp, vrsq, vsin,
// vcos, vexp2, vlog2, vsqrt, vasin, vnrcp, vnsin, vrexp2), shared by the interpreter and
// translated code, so that both compute each lane from one definition. The sine, cosine,
// exponent, logarithm and arcsine are the host library's.

#include <cmath>
#include <cstdint>

#include "runtime/vfpu_registers.h"

namespace corvane {

inline constexpr float kVfpuHalfPi = 1.57079637f;      // 0x3FC90FDB
inline constexpr float kVfpuTwoOverPi = 0.636619747f;  // 0x3F22F983

// operation: bits 16 to 20 of the word. Always inline: translated code names a
// constant operation, and only its case remains.
[[gnu::always_inline]] inline float vfpu_unary(uint32_t operation, float x) {
    const uint32_t bits = vfpu_bits(x);
    switch (operation) {
    case 0: return x;
    case 1: return vfpu_float(bits & 0x7FFFFFFF);
    case 2: return vfpu_float(bits ^ 0x80000000);
    case 4:  // vsat0: -0 becomes +0, a NaN stays
        if (x <= 0.0f) return 0.0f;
        return x > 1.0f ? 1.0f : x;
    case 5:
        if (x < -1.0f) return -1.0f;
        return x > 1.0f ? 1.0f : x;
    case 16: return 1.0f / x;
    case 17: {
        const float root = std::sqrt(x);
        return 1.0f / root;
    }
    case 18: return std::sin(x * kVfpuHalfPi);
    case 19: return std::cos(x * kVfpuHalfPi);
    case 20: return std::exp2(x);
    case 21: return std::log2(x);
    case 22: return vfpu_float(vfpu_bits(std::sqrt(x)) & 0x7FFFFFFF);
    case 23: return std::asin(x) * kVfpuTwoOverPi;
    case 24: return -1.0f / x;
    case 26: return std::sin(x * -kVfpuHalfPi);
    case 28: {
        const float power = std::exp2(x);
        return 1.0f / power;
    }
    default: return x;  // the decoder gives no other operation this kind
    }
}

}  // namespace corvane
