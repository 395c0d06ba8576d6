#pragma once
// Shared pieces of the VFPU tests: a fresh context with identity prefixes, lane
// access by bit pattern, a guard for the process-wide dot mode, and the one
// tolerance rule for results that come from the host's libm.
//
// Tolerance policy: where the behaviour is fixed bit for bit (register moves,
// prefixes, saturation, dot products, conversions, the random generator, every
// pattern the VFPU is documented to give) the tests compare bit patterns exactly.
// Only results of sinf, cosf, exp2f, log2f and asinf (vsin, vcos, vnsin, vrot,
// vexp2, vrexp2, vlog2, vasin) depend on the platform's libm; they are compared
// with the exact mathematical value within kLibmUlps units in the last place.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/allegrex_context.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace vfpu_test {

using Lanes = std::array<uint32_t, 4>;

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float flt(uint32_t b) { return std::bit_cast<float>(b); }

inline constexpr uint32_t kQuietNan = 0x7FC00000;
inline constexpr uint32_t kNegQuietNan = 0xFFC00000;
inline constexpr uint32_t kPosInf = 0x7F800000;
inline constexpr uint32_t kNegInf = 0xFF800000;
inline constexpr uint32_t kNegZero = 0x80000000;

// Writes lanes (given as floats) to the n-lane vector r, no prefix.
inline void put(corvane::AllegrexContext& ctx, uint32_t r, unsigned n, std::initializer_list<float> values) {
    float lanes[4] = {0, 0, 0, 0};
    unsigned i = 0;
    for (float v : values) lanes[i++] = v;
    corvane::write_vfpu_vector(ctx, lanes, r, n);
}
// The same with bit patterns; values beyond n are ignored.
inline void put_bits(corvane::AllegrexContext& ctx, uint32_t r, unsigned n, std::initializer_list<uint32_t> values) {
    unsigned i = 0;
    for (uint32_t v : values)
        if (i < n) corvane::set_vfpu_reg_bits(ctx, corvane::vfpu_lane_index(r, n, i++), v);
}
// n lanes of vector r as patterns, the rest 0.
inline Lanes get(const corvane::AllegrexContext& ctx, uint32_t r, unsigned n) {
    Lanes out{0, 0, 0, 0};
    for (unsigned i = 0; i < n; ++i) out[i] = corvane::vfpu_reg_bits(ctx, corvane::vfpu_lane_index(r, n, i));
    return out;
}
inline Lanes f4(float a, float b = 0, float c = 0, float d = 0) { return {bits(a), bits(b), bits(c), bits(d)}; }

inline void expect_prefixes_reset(const corvane::AllegrexContext& ctx) {
    EXPECT_EQ(ctx.vfpu_control[0], 0xE4u);
    EXPECT_EQ(ctx.vfpu_control[1], 0xE4u);
    EXPECT_EQ(ctx.vfpu_control[2], 0u);
}

// Sets the process-wide dot mode for one scope.
class ScopedDotMode {
public:
    explicit ScopedDotMode(uint8_t mode) : old_(corvane::AllegrexContext::vfpu_dot_mode()) {
        corvane::AllegrexContext::vfpu_dot_mode() = mode;
    }
    ~ScopedDotMode() { corvane::AllegrexContext::vfpu_dot_mode() = old_; }
    ScopedDotMode(const ScopedDotMode&) = delete;
    ScopedDotMode& operator=(const ScopedDotMode&) = delete;

private:
    uint8_t old_;
};

// The libm tolerance of the policy above.
inline constexpr double kLibmUlps = 2.0;
inline void expect_libm_close(float actual, double exact) {
    const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(exact == 0 ? 1e-30 : exact)) - 23);
    EXPECT_LE(std::fabs(static_cast<double>(actual) - exact), kLibmUlps * ulp)
        << "actual " << actual << " exact " << exact;
}

class VfpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        corvane::reset_vfpu_prefixes(ctx);
    }
    corvane::AllegrexContext ctx;
    ScopedDotMode exact_mode{0};
};

}  // namespace vfpu_test
