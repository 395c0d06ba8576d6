#pragma once
// The VFPU's sums of products: the dot product and the fused chains of the transforms
// and the matrix product. Their arithmetic is not a plain float sum: by default (mode 0)
// the dot product accumulates the mantissa products exactly in an integer and normalises
// once, truncating; the process-wide mode byte AllegrexContext::vfpu_dot_mode() set to 1
// selects a fused multiply-add chain. The mode is read afresh at every dot product.
//
// Everything here is inline, so the interpreter and translated code, compiled apart and
// at other optimisation levels, compute from one definition. A host compiler may swap the
// two factors of a multiply or a multiply-add: the rounded result is the same either way,
// but which NaN comes out is not. So a NaN result of a sum that has a NaN operand is the
// first NaN operand, quieted, in the order a[0], b[0], a[1], b[1], ...; a NaN made from
// numbers alone (0 x inf, inf - inf) is the host's.

#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/allegrex_context.h"
#include "runtime/host_fma.h"
#include "runtime/vfpu_lane_ops.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

// The game layer's one-time choice from SKELDA_VFPU_DOT at the first frame flip:
// a value that is set and not empty makes the mode 1 when it is exactly "ppsspp"
// and 0 otherwise; null or empty leaves the mode as it is.
void set_vfpu_dot_mode_from(const char* value);

// Whether dot products use the fused chain now (mode byte 1).
bool vfpu_dot_fused();

// The program's one mode byte, its address fetched once per program or library at start-up,
// so that a dot product reads it without a call.
inline const uint8_t& vfpu_dot_mode_byte = AllegrexContext::vfpu_dot_mode();

// The NaN rule of the sums: result when it is not a NaN, else the first NaN among
// a[0], b[0], ..., a[n - 1], b[n - 1], quieted, else result.
inline float vfpu_sum_nan_rule(const float a[], const float b[], unsigned n, float result) {
    if (!vfpu_lane_is_nan(result)) return result;
    for (unsigned i = 0; i < n; ++i) {
        if (vfpu_lane_is_nan(a[i])) return vfpu_float(vfpu_bits(a[i]) | 0x00400000u);
        if (vfpu_lane_is_nan(b[i])) return vfpu_float(vfpu_bits(b[i]) | 0x00400000u);
    }
    return result;
}

// +0.0, then one fused multiply-add of each term in order: vtfm's and vhtfm's rows, vmmul.
// The processor check is made once per sum and the terms unrolled, so a transform's
// rows become straight runs of multiply-adds.
inline float vfpu_fused_from_zero(const float a[], const float b[], unsigned n) {
    float r = 0.0f;
    if (host_fma_is_instruction()) {
#pragma GCC unroll 4
        for (unsigned k = 0; k < n; ++k) r = host_fma_instruction(a[k], b[k], r);
    } else {
        for (unsigned k = 0; k < n; ++k) r = std::fma(a[k], b[k], r);
    }
    return vfpu_sum_nan_rule(a, b, n, r);
}

// The fused chain of mode 1: a0 x b0 rounded, then fma of each further lane; +0.0 for n = 0.
inline float vfpu_dot_fused_chain(const float a[], const float b[], unsigned n) {
    if (n == 0) return 0.0f;
    float r = a[0] * b[0];
    for (unsigned i = 1; i < n; ++i) r = host_fma(a[i], b[i], r);
    return vfpu_sum_nan_rule(a, b, n, r);
}

// +0.0, then each rounded product added in lane order, each sum rounded.
inline float vfpu_dot_rounded_sum(const float a[], const float b[], unsigned n) {
    float s = 0.0f;
    for (unsigned i = 0; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return vfpu_sum_nan_rule(a, b, n, s);
}

// The exact dot product of n <= 4 lanes: integer sum of the 48-bit mantissa
// products aligned to the largest exponent, keeping 27 bits each, normalised
// with truncation. Zero and denormal lanes contribute nothing; an infinity or
// NaN in any lane gives the plain sum of rounded products instead. Always inline:
// translated code knows n, and the lanes then unroll.
//
// The terms are taken without a branch on the data: a product of two normal
// floats is exact in a double, and scaling it by the power of two of the largest
// exponent sum (2^(279 - sum), so that the kept bits are the integer part, as
// the 27-bit alignment has it) is exact too, so truncating it to an integer
// gives exactly the aligned mantissa product shifted down, sign included; a
// term more than 27 exponents below the largest truncates to 0. No step rounds,
// so every compilation gives the same bits.
[[gnu::always_inline]] inline float vfpu_dot_exact(const float a[], const float b[], unsigned n) {
    if (n > 4) n = 4;
    bool special = false;
    // The largest biased exponent sum of a lane with two normal operands (2 to 508); 0 for none.
    int32_t largest = 0;
    double product[4] = {0.0, 0.0, 0.0, 0.0};
    for (unsigned j = 0; j < n; ++j) {
        const uint32_t x = vfpu_bits(a[j]);
        const uint32_t y = vfpu_bits(b[j]);
        const uint32_t ex = (x >> 23) & 0xFF;
        const uint32_t ey = (y >> 23) & 0xFF;
        special |= (ex == 255) | (ey == 255);
        const bool live = (ex != 0) & (ey != 0);
        const int32_t sum = live ? static_cast<int32_t>(ex + ey) : 0;
        largest = sum > largest ? sum : largest;
        product[j] = live ? static_cast<double>(a[j]) * static_cast<double>(b[j]) : 0.0;
    }
    // An infinity or NaN anywhere: the ordinary sum over every lane.
    if (special) return vfpu_dot_rounded_sum(a, b, n);
    if (largest == 0) return 0.0f;

    const double unit = std::bit_cast<double>(static_cast<uint64_t>(279 - largest + 1023) << 52);
    int64_t sum = 0;
    for (unsigned j = 0; j < n; ++j) sum += static_cast<int64_t>(product[j] * unit);  // toward zero
    if (sum == 0) return 0.0f;

    const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
    // At most four terms below 2^27: the magnitude is below 2^29, its top bit at 28 or lower.
    const uint64_t mag = sum < 0 ? static_cast<uint64_t>(-sum) : static_cast<uint64_t>(sum);
    const int32_t z = std::countl_zero(mag);
    const int32_t biased = largest - z - 89;
    if (biased <= 0) return vfpu_float(sign);
    if (biased >= 255) return vfpu_float(sign | 0x7F800000);
    // The top bit to bit 30, then the 24 bits from it down to bit 23, the rest truncated.
    const uint64_t mantissa = (mag << (z - 33)) >> 7;
    return vfpu_float(sign | (static_cast<uint32_t>(biased) << 23) | (static_cast<uint32_t>(mantissa) & 0x7FFFFF));
}

// The dot product of the first n lanes of a and b. When n < 4 and a prefix made
// a lane at or beyond n non-zero (a NaN counts), all four lanes take part.
[[gnu::always_inline]] inline float vfpu_dot(const float a[4], const float b[4], unsigned n) {
    if (n > 4) n = 4;
    // A NaN compares unequal to 0 and so counts as non-zero; -0 does not.
    for (unsigned i = n; i < 4; ++i) {
        if (a[i] != 0.0f || b[i] != 0.0f) {
            n = 4;
            break;
        }
    }
    if (vfpu_dot_mode_byte == 1) return vfpu_dot_fused_chain(a, b, n);
    return vfpu_dot_exact(a, b, n);
}

// vhdp's sum: the dot product of the first n lanes (lane n - 1 of a already the prefix's
// constant 1), a NaN result with its sign cleared.
[[gnu::always_inline]] inline float vfpu_homogeneous_dot(const float a[4], const float b[4], unsigned n) {
    const float r = vfpu_dot(a, b, n);
    return vfpu_lane_is_nan(r) ? vfpu_float(vfpu_bits(r) & 0x7FFFFFFFu) : r;
}

}  // namespace corvane
