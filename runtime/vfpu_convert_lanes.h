#pragma once
// One lane of vf2in, vf2iz, vf2iu, vf2id and of vi2f, shared by the interpreter and
// translated code, so that both compute each lane from one definition.

#include <cmath>
#include <cstdint>

#include "runtime/vfpu_registers.h"

namespace corvane {

// vf2i*: the lane times scale (2^imm5), saturated, then rounded in double; rounding
// is the rs field: 16 to nearest (ties to even), 17 toward zero, 18 up, 19 down. A NaN
// gives 0x7FFFFFFF.
[[gnu::always_inline]] inline uint32_t vfpu_float_to_int_lane(float v, float scale, uint32_t rounding) {
    const uint32_t bits = vfpu_bits(v);
    if ((bits & 0x7FFFFFFF) > 0x7F800000) return 0x7FFFFFFF;
    const float p = scale * v;
    const double x = p;
    if (x > 2147483647.0) return 0x7FFFFFFF;
    if (x <= -2147483648.0) return 0x80000000;
    double r;
    switch (rounding) {
    case 16: {  // to nearest, ties to even
        const double f = std::floor(x);
        const double diff = x - f;
        r = f;
        if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
        break;
    }
    case 17: r = std::trunc(x); break;
    case 18: r = std::ceil(x); break;
    default: r = std::floor(x); break;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(r));
}

// vi2f: the lane's bits as a signed integer, times scale (2^-imm5).
[[gnu::always_inline]] inline float vfpu_int_to_float_lane(uint32_t bits, float scale) {
    return static_cast<float>(static_cast<int32_t>(bits)) * scale;
}

}  // namespace corvane
