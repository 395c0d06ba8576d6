/*
 * Checks the guest floating-point helpers against fixed inputs and results: float-to-integer
 * conversion, comparison, the condition bit in fcr31, half-to-float widening and basic arithmetic.
 * Arithmetic results are compared as bit patterns, since a NaN does not equal itself and the two
 * zeros do. Conversions take the rounding mode from a fresh AllegrexContext, while the main
 * comparison test sends encoded instruction words through the decoder first, so it also covers how
 * operands are picked out.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/allegrex_context.h"
#include "runtime/decoder.h"
#include "runtime/fpu.h"

namespace {

using namespace corvane;

float bits_to_float(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t float_bits(float value) { return std::bit_cast<uint32_t>(value); }

// The rounding mode sits in the low two bits of fcr31, so the values 0 to 3 used here can be
// stored directly.
AllegrexContext context_with_rm(uint32_t rm) {
    AllegrexContext ctx{};
    ctx.fcr31 = rm;
    return ctx;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Fpu, ConversionRules) {
    struct Case {
        uint32_t rule;
        uint32_t rm;
        float value;
        int32_t expected;
    };
    // Mode 0 sends ties to the even neighbour, so 2.5 gives 2 and 3.5 gives 4; modes 1, 2 and 3
    // round toward zero, up and down. Half up amounts to floor(x + 0.5): for 0.49999997 a float
    // sum would round to 1.0 and give 1, while a double sum stays below 1 and gives 0.
    const Case cases[] = {
        // cvt.w.s with each rounding mode.
        {kFpuByRoundingMode, 0, 2.5f, 2},
        {kFpuByRoundingMode, 0, 3.5f, 4},
        {kFpuByRoundingMode, 0, -2.5f, -2},
        {kFpuByRoundingMode, 0, -3.5f, -4},
        {kFpuByRoundingMode, 0, 2.4f, 2},
        {kFpuByRoundingMode, 0, 2.6f, 3},
        {kFpuByRoundingMode, 1, -2.9f, -2},
        {kFpuByRoundingMode, 2, 1.0e-40f, 1},
        {kFpuByRoundingMode, 2, -1.5f, -1},
        {kFpuByRoundingMode, 3, -1.0e-40f, -1},
        {kFpuByRoundingMode, 3, 1.5f, 1},
        // round.w.s: half up, in double precision.
        {kFpuRoundHalfUp, 3, 2.5f, 3},
        {kFpuRoundHalfUp, 0, -2.5f, -2},
        {kFpuRoundHalfUp, 0, -0.5f, 0},
        {kFpuRoundHalfUp, 0, 0.49999997f, 0},
        {kFpuRoundHalfUp, 0, -0.50000006f, -1},
        // trunc, ceil, floor ignore RM.
        {kFpuTruncate, 2, -7.75f, -7},
        {kFpuTruncate, 3, 7.75f, 7},
        {kFpuCeiling, 1, 7.25f, 8},
        {kFpuCeiling, 0, -7.75f, -7},
        {kFpuFloor, 2, -7.25f, -8},
        {kFpuFloor, 0, 7.75f, 7},
        {kFpuFloor, 0, -0.0f, 0},
    };
    for (const Case& c : cases) {
        const AllegrexContext ctx = context_with_rm(c.rm);
        EXPECT_EQ(fpu_float_to_int(ctx, c.rule, c.value), static_cast<uint32_t>(c.expected))
            << "rule " << c.rule << " rm " << c.rm << " value " << c.value;
    }
}

TEST(Fpu, ConversionSaturatesAndNeverUsesTheHostIndefiniteInteger) {
    const float large = 2147483520.0f;  // the largest float below 2^31
    const uint32_t nan_positive = 0x7FC00000, nan_negative = 0xFFC00000, nan_signalling = 0x7F800001;
    // Neither the rule nor RM may change these results: the in-range values are whole numbers and
    // the others saturate.
    for (uint32_t rule = 0; rule <= 4; ++rule) {
        for (uint32_t rm = 0; rm < 4; ++rm) {
            const AllegrexContext ctx = context_with_rm(rm);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, large), 2147483520u);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, -large), static_cast<uint32_t>(-2147483520));
            // 2^31 is one above the largest int32_t and must clamp to 0x7FFFFFFF. The x86
            // conversion instructions return 0x80000000 for it and for NaN, so a plain host
            // conversion would fail here.
            EXPECT_EQ(fpu_float_to_int(ctx, rule, 2147483648.0f), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, -2147483648.0f), 0x80000000u);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, 1.0e20f), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, -1.0e20f), 0x80000000u);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, std::numeric_limits<float>::max()), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, kInf), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, -kInf), 0x80000000u);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, bits_to_float(nan_positive)), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, bits_to_float(nan_negative)), 0x7FFFFFFFu);
            EXPECT_EQ(fpu_float_to_int(ctx, rule, bits_to_float(nan_signalling)), 0x7FFFFFFFu);
        }
    }
}

TEST(Fpu, CompareConditions) {
    const float nan = bits_to_float(0x7FC00000);
    // Expected C for (1, 2), (2, 2), (2, 1), (NaN, 1) under conditions 0..7.
    const bool table[8][4] = {
        {false, false, false, false},  // f
        {false, false, false, true},   // un
        {false, true, false, false},   // eq
        {false, true, false, true},    // ueq
        {true, false, false, false},   // olt
        {true, false, false, true},    // ult
        {true, true, false, false},    // ole
        {true, true, false, true},     // ule
    };
    const float pairs[4][2] = {{1, 2}, {2, 2}, {2, 1}, {nan, 1}};
    // Conditions 8 to 15 must give the same answers as 0 to 7, hence the mask on the table index.
    for (uint32_t cond = 0; cond < 16; ++cond) {
        for (int p = 0; p < 4; ++p) {
            AllegrexContext ctx{};
            ctx.fpr[3] = pairs[p][0];
            ctx.fpr[5] = pairs[p][1];
            // c.cond.s $f3, $f5: fs in rd, ft in rt.
            const auto insn = decode_allegrex(0x46000030 | cond | (5u << 16) | (3u << 11));
            // For condition 4 the word is 0x46051834. A wrong kind ends the test, as the
            // comparison below relies on the decoded fields.
            ASSERT_EQ(insn.kind, static_cast<uint32_t>(InstructionKind::CompareS));
            EXPECT_EQ(fpu_compare(ctx, insn), table[cond & 7][p]) << "cond " << cond << " pair " << p;
        }
    }
    // NaN as the second operand, and the signed zeros.
    EXPECT_TRUE(fpu_compare_values(1, 1.0f, nan));
    EXPECT_FALSE(fpu_compare_values(2, 1.0f, nan));
    EXPECT_TRUE(fpu_compare_values(11, nan, nan));  // ngl acts as ueq
    EXPECT_TRUE(fpu_compare_values(2, 0.0f, -0.0f));
    EXPECT_FALSE(fpu_compare_values(4, -0.0f, 0.0f));
}

TEST(Fpu, ConditionBitLeavesTheRestOfFcr31) {
    AllegrexContext ctx{};
    // Bit 24 and both rounding-mode bits are set beforehand, so a write that disturbs them along
    // with bit 23 (0x00800000) shows up.
    ctx.fcr31 = 0x01000003;
    fpu_set_condition(ctx, true);
    EXPECT_EQ(ctx.fcr31, 0x01800003u);
    fpu_set_condition(ctx, false);
    EXPECT_EQ(ctx.fcr31, 0x01000003u);
    EXPECT_EQ(0xFFFFFFFFu & kFcr31WriteMask, 0x0181FFFFu);
}

TEST(Fpu, HalfToFloat) {
    // A normal half has its exponent raised by 112 and its fraction shifted up 13 bits: 0x3C00 has
    // exponent 15, which becomes 127, hence 0x3F800000. Denormal halves must be normalised,
    // because a float holds 2^-24 as a normal number.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x3C00, 0x3F800000},  // 1.0
        {0x0001, 0x33800000},  // 2^-24, the smallest denormal
        {0x03FF, float_bits(1023.0f / 16777216.0f)},
        {0x0200, float_bits(0.5f / 16384.0f)},
        {0x8000, 0x80000000},
        {0x0000, 0x00000000},
        {0x7C00, 0x7F800000},
        {0xFC00, 0xFF800000},
        {0x7E00, 0x7FC00000},
        {0x7C01, 0x7F802000},  // a signalling payload moves up by 13 bits
        {0xFBFF, float_bits(-65504.0f)},
        {0x3555, float_bits(0.333251953125f)},
        {0x13C00, 0x3F800000},  // bits above 15 are ignored
    };
    for (const auto& [half, expected] : cases) EXPECT_EQ(half_to_float(half), expected) << std::hex << half;
}

TEST(Fpu, ArithmeticUsesTheGuestNaN) {
    const float zero = 0.0f, negative_zero = -0.0f;
    EXPECT_EQ(float_bits(fpu_mul(kInf, negative_zero)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_mul(zero, -kInf)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_mul(kInf, 2.0f)), 0x7F800000u);
    EXPECT_EQ(float_bits(fpu_mul(-3.0f, 2.0f)), float_bits(-6.0f));
    EXPECT_EQ(float_bits(fpu_add(kInf, -kInf)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_sub(kInf, kInf)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_div(zero, zero)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_div(kInf, -kInf)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_sqrt(-1.0f)), kFpuDefaultNan);
    EXPECT_EQ(float_bits(fpu_sqrt(-0.0f)), 0x80000000u);
    EXPECT_EQ(float_bits(fpu_div(1.0f, zero)), 0x7F800000u);
    // A NaN operand propagates (quieted), never replaced by another NaN.
    EXPECT_EQ(float_bits(fpu_add(bits_to_float(0x7FC12345), 1.0f)), 0x7FC12345u);
    // Denormals are used as they are.
    const float denormal = bits_to_float(0x00000001);
    // Flushing denormals to zero would give 0 here instead of twice the smallest denormal.
    EXPECT_EQ(float_bits(fpu_add(denormal, denormal)), 0x00000002u);
    EXPECT_EQ(float_bits(fpu_sqrt(4.0f)), float_bits(2.0f));
}

// Absolute value and negation may change bit 31 alone; the rest of a NaN has to come through
// untouched.
TEST(Fpu, SignOperationsKeepNaNPayloads) {
    EXPECT_EQ(float_bits(fpu_abs(bits_to_float(0xFFC00001))), 0x7FC00001u);
    EXPECT_EQ(float_bits(fpu_neg(bits_to_float(0x7FC00001))), 0xFFC00001u);
    EXPECT_EQ(float_bits(fpu_neg(0.0f)), 0x80000000u);
    EXPECT_EQ(float_bits(fpu_int_to_float(0x80000000)), float_bits(-2147483648.0f));
    EXPECT_EQ(float_bits(fpu_int_to_float(16777217)), float_bits(16777216.0f));  // ties to even
    // 16777219 lies halfway between 16777218 and 16777220 and goes up, while the tie above goes
    // down, so plain truncation would fail.
    EXPECT_EQ(float_bits(fpu_int_to_float(16777219)), float_bits(16777220.0f));
}

}  // namespace
