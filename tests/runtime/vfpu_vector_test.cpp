// VFPU vector operations: products, lane sums, dot products, scaling, minimum and
// maximum, comparisons, conditional moves, one's complement and rotation.

#include <cmath>
#include <functional>

#include "runtime/host_fma.h"
#include "runtime/vfpu_dot.h"
#include "runtime/vfpu_lane_ops.h"
#include "runtime/vfpu_vector.h"
#include "tests/runtime/vfpu_test_support.h"

using namespace corvane;
using namespace vfpu_test;

namespace {

// Column vectors of matrix 0, 1 and 2, and matrix 3 for results.
constexpr uint32_t kS = 0x00, kT = 0x04, kD = 0x0C;

class VfpuVector : public VfpuTest {};

TEST_F(VfpuVector, QuaternionProduct) {
    put(ctx, kS, 4, {1, 2, 3, 4});
    put(ctx, kT, 4, {5, 6, 7, 8});
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 4);
    EXPECT_EQ(get(ctx, kD, 4), f4(24, 48, 48, -6));  // the Hamilton product in (x, y, z, w) order
    expect_prefixes_reset(ctx);

    // (1, 0, 0, 0) with (0, 1, 0, 0); lane 0's mask falls on lane 3.
    put(ctx, kS, 4, {1, 0, 0, 0});
    put(ctx, kT, 4, {0, 1, 0, 0});
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 4);
    EXPECT_EQ(get(ctx, kD, 4), f4(0, 0, 1, 0));
    put(ctx, kD, 4, {9, 9, 9, 9});
    ctx.destination_prefix() = 0x100;
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 4);
    EXPECT_EQ(get(ctx, kD, 4), f4(0, 0, 1, 9));
}

TEST_F(VfpuVector, CrossProductPrefixesOnlyTheLastLane) {
    put(ctx, kS, 3, {1, 2, 3});
    put(ctx, kT, 3, {4, 5, 6});
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(-3, 6, -3));

    put(ctx, kS, 3, {1, 0, 0});
    put(ctx, kT, 3, {0, 1, 0});
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(0, 0, 1));
    ctx.source_prefix() = 0x100E4;  // negate lane 0
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(0, 0, -1));
    // Lane 0's saturation moves to lane 2: the first lanes stay unclamped.
    put(ctx, kS, 3, {1, 2, 3});
    put(ctx, kT, 3, {4, 5, 6});
    ctx.destination_prefix() = 0x1;
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(-3, 6, 0));
}

TEST_F(VfpuVector, CrossProductOfPairAndSingle) {
    put(ctx, kS, 2, {7, 7});
    put(ctx, kT, 2, {3, 5});
    put(ctx, kD, 2, {9, 9});
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 2);
    EXPECT_EQ(get(ctx, kD, 2), f4(0, 0));  // lane 2 of a pair source is zero
    ctx.source_prefix() = 0xE4 | 0x4000 | (2 << 4);  // lane 2 the constant 2; T lanes all read t0
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 2);
    EXPECT_EQ(get(ctx, kD, 2), f4(0, 6));
    // A single writes +0.0 and ignores the destination prefix.
    put(ctx, kD, 1, {9});
    ctx.destination_prefix() = 0x103;
    vfpu_vcrsp_vqmul(ctx, kD, kS, kT, 1);
    EXPECT_EQ(get(ctx, kD, 1)[0], 0u);
    expect_prefixes_reset(ctx);
}

TEST_F(VfpuVector, SumsAndAverages) {
    put(ctx, kS, 3, {1, 2, 3});
    vfpu_vfad_vavg(ctx, kD, kS, 3, false);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 6.0f);
    put(ctx, kS, 4, {1, 2, 3, 6});
    vfpu_vfad_vavg(ctx, kD, kS, 4, true);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 3.0f);
    put(ctx, kS, 2, {1, 4});
    vfpu_vfad_vavg(ctx, kD, kS, 2, true);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 2.5f);
    put(ctx, kS, 1, {5});
    vfpu_vfad_vavg(ctx, kD, kS, 1, true);
    EXPECT_EQ(bits(ctx.vfpu[vfpu_single_index(kD)]), 0u);  // vavg.s yields zero
    // The guest's target negate bits flip the weights; its source prefix applies to S.
    put(ctx, kS, 4, {1, 2, 3, 4});
    ctx.target_prefix() = 0x10000;
    vfpu_vfad_vavg(ctx, kD, kS, 4, false);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 8.0f);
    ctx.source_prefix() = 0x80A4;  // a triple's lane 3 the constant 2
    put(ctx, kS, 3, {1, 2, 3});
    vfpu_vfad_vavg(ctx, kD, kS, 3, false);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 8.0f);
    expect_prefixes_reset(ctx);
}

TEST_F(VfpuVector, DotAndHomogeneousDot) {
    put(ctx, kS, 3, {1, 2, 3});
    put(ctx, kT, 3, {4, 5, 6});
    ctx.source_prefix() = 0x80A4;  // lane 3 the constant 2
    ctx.target_prefix() = 0x8064;  // lane 3 the constant 1
    vfpu_vdot(ctx, kD, kS, kT, 3);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 34.0f);
    expect_prefixes_reset(ctx);

    put(ctx, kS, 4, {1, 2, 3, 100});
    put(ctx, kT, 4, {4, 5, 6, 7});
    vfpu_vhdp(ctx, kD, kS, kT, 4);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 39.0f);  // xa + yb + zc + d
    ctx.source_prefix() = 0x800E4;                      // the forced lane keeps the guest's negate bit
    vfpu_vhdp(ctx, kD, kS, kT, 4);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 25.0f);
    // A NaN result has its sign bit cleared.
    put_bits(ctx, kS, 2, {kNegQuietNan, 0});
    vfpu_vhdp(ctx, kD, kS, kT, 2);
    EXPECT_EQ(bits(ctx.vfpu[vfpu_single_index(kD)]) >> 31, 0u);
    EXPECT_TRUE(std::isnan(ctx.vfpu[vfpu_single_index(kD)]));
    // The single result honours lane 0's saturation.
    put(ctx, kS, 2, {2, 0});
    ctx.destination_prefix() = 0x1;
    vfpu_vdot(ctx, kD, kS, kT, 2);
    EXPECT_EQ(ctx.vfpu[vfpu_single_index(kD)], 1.0f);
}

TEST_F(VfpuVector, ScaleReadsTheScalarWithTheTargetBits) {
    put(ctx, kS, 3, {1, 2, 3});
    put(ctx, 0x04, 1, {-2});
    vfpu_vscl(ctx, kD, kS, 0x04, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(-2, -4, -6));
    // Lane 0 abs, lane 1 the constant 3 (abs selects it), lane 2 negated; the swizzle is ignored.
    ctx.target_prefix() = 0x1B | 0x100 | 0x2200 | 0x40000;
    vfpu_vscl(ctx, kD, kS, 0x04, 3);
    EXPECT_EQ(get(ctx, kD, 3), f4(2, 6, 6));
}

struct MinMaxCase {
    uint32_t s, t;
    bool maximum;
    uint32_t expected;
};

TEST_F(VfpuVector, MinMaxOrderNansAndInfinities) {
    const uint32_t one = bits(1.0f);
    const MinMaxCase cases[] = {
        {kQuietNan, one, true, kQuietNan},    {kQuietNan, one, false, one},
        {kNegQuietNan, one, true, one},       {kNegQuietNan, one, false, kNegQuietNan},
        {0, kNegZero, false, kNegZero},       {0, kNegZero, true, kNegZero},   // equal: the second operand
        {kNegInf, kNegQuietNan, false, kNegQuietNan}, {kNegInf, kNegQuietNan, true, kNegInf},
        {kPosInf, bits(5.0f), true, kPosInf}, {kPosInf, kQuietNan, true, kQuietNan},
        {bits(-3.0f), bits(2.0f), false, bits(-3.0f)}, {bits(-3.0f), bits(2.0f), true, bits(2.0f)},
    };
    for (const auto& c : cases) {
        put_bits(ctx, kS, 1, {c.s});
        put_bits(ctx, kT, 1, {c.t});
        vfpu_vmin_vmax(ctx, kD, kS, kT, 1, c.maximum);
        EXPECT_EQ(get(ctx, kD, 1)[0], c.expected) << std::hex << c.s << (c.maximum ? " max " : " min ") << c.t;
    }
    // A lane whose swizzle reads past the operand gives +0.0.
    put(ctx, kS, 2, {5, 6});
    put(ctx, kT, 2, {-1, -2});
    ctx.target_prefix() = 0xEC;
    vfpu_vmin_vmax(ctx, kD, kS, kT, 2, true);
    EXPECT_EQ(get(ctx, kD, 2), f4(5, 0));
}

struct CompareCase {
    unsigned op;  // 5 vscmp, 6 vsge, 7 vslt
    uint32_t s, t, expected;
};

TEST_F(VfpuVector, SignCompareAndSetOnCompare) {
    const uint32_t one = bits(1.0f), minus = bits(-1.0f);
    const CompareCase cases[] = {
        {5, kPosInf, kPosInf, 0},     {5, kQuietNan, one, one},      {5, one, kQuietNan, minus},
        {5, kNegQuietNan, one, minus}, {5, bits(3.0f), one, one},    {5, one, bits(3.0f), minus},
        {5, kNegZero, 0, 0},          {6, kQuietNan, one, 0},        {6, one, one, one},
        {6, 0, one, 0},               {7, one, bits(2.0f), one},     {7, kQuietNan, bits(2.0f), 0},
        {7, bits(2.0f), bits(2.0f), 0},
    };
    for (const auto& c : cases) {
        put_bits(ctx, kS, 1, {c.s});
        put_bits(ctx, kT, 1, {c.t});
        vfpu_vscmp_vsge_vslt(ctx, kD, kS, kT, 1, c.op);
        EXPECT_EQ(get(ctx, kD, 1)[0], c.expected) << "op " << c.op << std::hex << " " << c.s << " " << c.t;
    }
}

TEST_F(VfpuVector, CompareSetsConditionBitsAnyAndAll) {
    put(ctx, kS, 4, {1, 2, 3, 4});
    put(ctx, kT, 4, {1, 0, 3, 4});
    ctx.vfpu_condition() = 0xFFFFFFC2;  // bits 6 to 31 and bit 1 set
    ctx.destination_prefix() = 0x5;
    vfpu_vcmp(ctx, kS, kT, 4, 1);  // EQ
    EXPECT_EQ(ctx.vfpu_condition(), 0xFFFFFFC0u | 0x1D);
    expect_prefixes_reset(ctx);

    // A single compare leaves bits 1 to 3.
    ctx.vfpu_condition() = 0x0E;
    vfpu_vcmp(ctx, kS, kT, 1, 4);  // TR
    EXPECT_EQ(ctx.vfpu_condition(), 0x3Fu);

    // Each condition on one lane: (s, t) and the expected bit.
    struct Case {
        unsigned condition;
        uint32_t s, t;
        bool expected;
    };
    const uint32_t one = bits(1.0f);
    const Case cases[] = {
        {0, one, one, false},      {1, kQuietNan, kQuietNan, false}, {2, 0, one, true},
        {3, one, one, true},       {3, kQuietNan, one, false},       {5, kQuietNan, one, true},
        {6, one, kQuietNan, false}, {7, bits(2.0f), one, true},      {8, kNegZero, one, true},
        {9, kQuietNan, one, true}, {10, kNegInf, one, true},          {11, kPosInf, one, true},
        {11, one, one, false},     {12, kQuietNan, one, true},        {12, kNegZero, one, false},
        {13, kQuietNan, one, false}, {14, kPosInf, one, false},       {15, kQuietNan, one, false},
        {15, one, one, true},
    };
    for (const auto& c : cases) {
        put_bits(ctx, kS, 1, {c.s});
        put_bits(ctx, kT, 1, {c.t});
        ctx.vfpu_condition() = 0;
        vfpu_vcmp(ctx, kS, kT, 1, c.condition);
        const uint32_t expected = c.expected ? 0x31 : 0;
        EXPECT_EQ(ctx.vfpu_condition(), expected) << "condition " << c.condition << std::hex << " " << c.s;
    }
}

TEST_F(VfpuVector, ConditionalMoves) {
    put(ctx, kS, 4, {5, 6, 7, 8});
    // imm3 7 never moves but rewrites vd under the target and destination prefixes.
    put(ctx, kD, 2, {1, 2});
    ctx.target_prefix() = 0x100E4;
    ctx.destination_prefix() = 1 << 2;
    vfpu_vcmov(ctx, kD, kS, 2, 7, false);
    EXPECT_EQ(get(ctx, kD, 2), f4(-1, 1));
    expect_prefixes_reset(ctx);

    ctx.vfpu_condition() = 0x4;
    put(ctx, kD, 2, {1, 2});
    vfpu_vcmov(ctx, kD, kS, 2, 2, true);  // vcmovf: bit 2 is set, nothing moves
    EXPECT_EQ(get(ctx, kD, 2), f4(1, 2));
    vfpu_vcmov(ctx, kD, kS, 2, 2, false);  // vcmovt moves
    EXPECT_EQ(get(ctx, kD, 2), f4(5, 6));

    // imm3 6: lane by lane.
    ctx.vfpu_condition() = 0x5;
    put(ctx, kD, 4, {1, 2, 3, 4});
    vfpu_vcmov(ctx, kD, kS, 4, 6, false);
    EXPECT_EQ(get(ctx, kD, 4), f4(5, 2, 7, 4));
    put(ctx, kD, 4, {1, 2, 3, 4});
    vfpu_vcmov(ctx, kD, kS, 4, 6, true);
    EXPECT_EQ(get(ctx, kD, 4), f4(1, 6, 3, 8));
}

TEST_F(VfpuVector, OnesComplement) {
    put_bits(ctx, kS, 3, {bits(0.25f), 0x7FC00001, bits(-1.0f)});
    vfpu_vocp(ctx, kD, kS, 3);
    EXPECT_EQ(get(ctx, kD, 3), (Lanes{bits(0.75f), 0x7FC00001, bits(2.0f), 0}));
    // The guest's target abs bits make the 1 a 1/3; an out-of-range swizzle gives +0.0.
    put(ctx, kS, 2, {0, 0.5f});
    ctx.target_prefix() = 0x1E4;
    ctx.source_prefix() = 0xEC;
    vfpu_vocp(ctx, kD, kS, 2);
    EXPECT_EQ(get(ctx, kD, 2), (Lanes{0x3EAAAAAB, 0, 0, 0}));
    expect_prefixes_reset(ctx);
}

TEST_F(VfpuVector, RotationLanesAndTheAliasedCosine) {
    // vrot.p imm5 1: cosine to lane 1, sine to lane 0.
    put(ctx, 0x08, 1, {1.0f});
    vfpu_vrot(ctx, kD, 0x08, 2, 1);
    EXPECT_EQ(ctx.vfpu[vfpu_lane_index(kD, 2, 0)], 1.0f);
    expect_libm_close(ctx.vfpu[vfpu_lane_index(kD, 2, 1)], std::cos(static_cast<double>(1.0f * 1.57079637f)));

    // vd's lane 0 is vs itself: the cosine is taken of the sine just written there.
    put(ctx, 0x00, 1, {0.5f});
    vfpu_vrot(ctx, 0x00, 0x00, 2, 1);
    const double sine = std::sin(static_cast<double>(0.5f * 1.57079637f));
    expect_libm_close(ctx.vfpu[0], sine);
    expect_libm_close(ctx.vfpu[1], std::cos(static_cast<double>(ctx.vfpu[0] * 1.57079637f)));

    // Same sine and cosine lane: every lane the sine, then the cosine lane; bit 4 negates the sine.
    put(ctx, 0x08, 1, {1.0f});
    vfpu_vrot(ctx, kD, 0x08, 4, 0x10 | 0x5);  // sine lane 1, cosine lane 1
    EXPECT_EQ(ctx.vfpu[vfpu_lane_index(kD, 4, 0)], -1.0f);
    EXPECT_EQ(ctx.vfpu[vfpu_lane_index(kD, 4, 3)], -1.0f);
    expect_libm_close(ctx.vfpu[vfpu_lane_index(kD, 4, 1)], std::cos(static_cast<double>(1.57079637f)));

    // The cosine lane ignores the destination prefix; the others honour it.
    put(ctx, kD, 4, {9, 9, 9, 9});
    ctx.destination_prefix() = 0xF00;
    vfpu_vrot(ctx, kD, 0x08, 4, 0x8 | 0x3);  // sine lane 2, cosine lane 3
    EXPECT_EQ(get(ctx, kD, 3)[2], bits(9.0f));
    EXPECT_NE(get(ctx, kD, 4)[3], bits(9.0f));
    expect_prefixes_reset(ctx);

    // The sine's angle sees the source prefix, the cosine's does not.
    ctx.source_prefix() = 0x1000 | 0x3;  // lane 0 the constant 1/2
    vfpu_vrot(ctx, kD, 0x08, 2, 1);
    expect_libm_close(ctx.vfpu[vfpu_lane_index(kD, 2, 0)], std::sin(static_cast<double>(0.5f * 1.57079637f)));
    expect_libm_close(ctx.vfpu[vfpu_lane_index(kD, 2, 1)], std::cos(static_cast<double>(1.57079637f)));
}

TEST_F(VfpuVector, EveryOperationResetsThePrefixes) {
    const std::function<void(AllegrexContext&)> operations[] = {
        [](AllegrexContext& c) { vfpu_vcrsp_vqmul(c, kD, kS, kT, 3); },
        [](AllegrexContext& c) { vfpu_vcrsp_vqmul(c, kD, kS, kT, 1); },
        [](AllegrexContext& c) { vfpu_vfad_vavg(c, kD, kS, 4, true); },
        [](AllegrexContext& c) { vfpu_vdot(c, kD, kS, kT, 4); },
        [](AllegrexContext& c) { vfpu_vhdp(c, kD, kS, kT, 4); },
        [](AllegrexContext& c) { vfpu_vscl(c, kD, kS, kT, 4); },
        [](AllegrexContext& c) { vfpu_vmin_vmax(c, kD, kS, kT, 4, false); },
        [](AllegrexContext& c) { vfpu_vscmp_vsge_vslt(c, kD, kS, kT, 4, 5); },
        [](AllegrexContext& c) { vfpu_vcmp(c, kS, kT, 4, 2); },
        [](AllegrexContext& c) { vfpu_vcmov(c, kD, kS, 4, 7, false); },
        [](AllegrexContext& c) { vfpu_vocp(c, kD, kS, 4); },
        [](AllegrexContext& c) { vfpu_vrot(c, kD, kS, 4, 1); },
    };
    for (const auto& operation : operations) {
        ctx.source_prefix() = 0x1B;
        ctx.target_prefix() = 0xF000;
        ctx.destination_prefix() = 0xF00;  // every lane masked: nothing written, still reset
        operation(ctx);
        expect_prefixes_reset(ctx);
    }
}

}  // namespace

namespace {

// The lane rule shared by the interpreter and translated code: with NaN operands the first
// NaN comes out, quieted, whatever the order the host instruction took them in.
TEST(VfpuLaneOps, ANanResultIsTheFirstNanOperandQuieted) {
    const float a = vfpu_float(0x7F800123u);  // signalling, payload 0x123
    const float b = vfpu_float(0xFFC00456u);  // quiet, negative, payload 0x456
    struct Case {
        float (*op)(float, float);
        float x, y;
        uint32_t bits;
    };
    const Case cases[] = {
        {vfpu_lane_add, a, b, 0x7FC00123u}, {vfpu_lane_add, b, a, 0xFFC00456u},
        {vfpu_lane_sub, 1.0f, a, 0x7FC00123u}, {vfpu_lane_mul, b, 2.0f, 0xFFC00456u},
        {vfpu_lane_div, a, b, 0x7FC00123u},
        {vfpu_lane_add, 1.5f, 2.25f, vfpu_bits(3.75f)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vfpu_bits(c.op(c.x, c.y)), c.bits) << std::hex << vfpu_bits(c.x) << " " << vfpu_bits(c.y);
}

}  // namespace

namespace {

// The sums' NaN rule, shared by the interpreter and translated code: a host compiler may
// hand the two factors of a multiply-add to the library in either order, and the library's
// NaN then follows the order; here the first NaN operand comes out, in the order
// a[0], b[0], a[1], b[1], ..., quieted.
TEST(VfpuSums, ANanResultIsTheFirstNanOperandQuieted) {
    const float minus_nan = vfpu_float(0xFFC00000u), plus_nan = vfpu_float(0x7FC00000u);
    const float signalling = vfpu_float(0x7F800123u), inf = vfpu_float(0x7F800000u);
    struct Case {
        const char* text;
        float (*sum)(const float*, const float*, unsigned);
        float a[4], b[4];
        unsigned n;
        uint32_t bits;
    };
    const Case cases[] = {
        {"fused -NaN x +NaN", vfpu_fused_from_zero, {minus_nan}, {plus_nan}, 1, 0xFFC00000u},
        {"fused +NaN x -NaN", vfpu_fused_from_zero, {plus_nan}, {minus_nan}, 1, 0x7FC00000u},
        // The case the random differential found: the library picked another NaN per order.
        {"fused row of the random program", vfpu_fused_from_zero,
         {minus_nan, vfpu_float(0x7FFFFFFFu), vfpu_float(0x3FC90FDBu), minus_nan},
         {plus_nan, 0.0f, 0.0f, vfpu_float(0x7F800001u)}, 4, 0xFFC00000u},
        {"fused: a later signalling NaN after a number", vfpu_fused_from_zero, {1.0f, 2.0f}, {3.0f, signalling}, 2,
         0x7FC00123u},
        {"fused 2 x 3 + 4 x 5", vfpu_fused_from_zero, {2.0f, 4.0f}, {3.0f, 5.0f}, 2, vfpu_bits(26.0f)},
        {"mode 1 chain +NaN x -NaN", vfpu_dot_fused_chain, {plus_nan, 1.0f}, {minus_nan, 1.0f}, 2, 0x7FC00000u},
        {"rounded sum of -NaN x +NaN", vfpu_dot_rounded_sum, {minus_nan}, {plus_nan}, 1, 0xFFC00000u},
        {"exact dot falls back for a NaN lane", vfpu_dot_exact, {1.0f, minus_nan}, {1.0f, plus_nan}, 2, 0xFFC00000u},
        {"exact dot of inf x 2 + 1", vfpu_dot_exact, {inf, 1.0f}, {2.0f, 1.0f}, 2, 0x7F800000u},
    };
    for (const Case& c : cases) {
        const uint32_t bits = vfpu_bits(c.sum(c.a, c.b, c.n));
        EXPECT_EQ(bits, c.bits) << c.text << ": 0x" << std::hex << bits;
    }
    // 0 x inf with no NaN operand is the host's own NaN.
    const float zero[1] = {0.0f}, infinite[1] = {inf};
    EXPECT_TRUE(vfpu_lane_is_nan(vfpu_fused_from_zero(zero, infinite, 1)));
}

}  // namespace

namespace {

// The inline instruction, where the processor has it, gives the library's numbers.
TEST(HostFma, TheInstructionGivesTheLibrarysResult) {
    const uint32_t values[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800001, 0x3F800800, 0x33800000, 0x00000001,
                               0x807FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x40490FDB, 0xC2F6E979,
                               0x3EAAAAAB, 0x4B000001};
    for (const uint32_t a : values)
        for (const uint32_t b : values)
            for (const uint32_t c : values) {
                const float want = std::fma(vfpu_float(a), vfpu_float(b), vfpu_float(c));
                const float got = host_fma(vfpu_float(a), vfpu_float(b), vfpu_float(c));
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << std::hex << a << " " << b << " " << c;
                else
                    EXPECT_EQ(vfpu_bits(got), vfpu_bits(want)) << std::hex << a << " " << b << " " << c;
            }
}

}  // namespace

namespace {

// The four-lane form of translated quads gives each lane the one-lane function's bits,
// NaN lanes and their neighbours included.
TEST(VfpuLaneOps, TheFourLaneFormGivesTheOneLaneBits) {
    const float s[4] = {1.5f, vfpu_float(0x7F800123u), -0.0f, vfpu_float(0x7F800000u)};
    const float t[4] = {vfpu_float(0xFFC00456u), 2.0f, 0.0f, vfpu_float(0x7F800000u)};
    const float u[4] = {3.0f, 0.25f, -7.0f, vfpu_float(0x00000001u)};
    float d[4];
    auto expect = [&](const float* x, const float* y, float (*lane)(float, float), const char* what) {
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(vfpu_bits(d[i]), vfpu_bits(lane(x[i], y[i]))) << what << " lane " << i;
    };
    vfpu_lanes4<VfpuLaneOp::add>(s, t, d);
    expect(s, t, vfpu_lane_add, "add with NaNs");
    vfpu_lanes4<VfpuLaneOp::sub>(s, t, d);
    expect(s, t, vfpu_lane_sub, "sub with inf - inf");
    vfpu_lanes4<VfpuLaneOp::mul>(u, u, d);
    expect(u, u, vfpu_lane_mul, "mul of numbers");
    vfpu_lanes4<VfpuLaneOp::div>(u, s, d);
    expect(u, s, vfpu_lane_div, "div by -0 and inf");
}

}  // namespace
