// VFPU matrix copy, scale and initialisation, the half-float, byte, halfword and
// colour conversions, and the random generator.

#include "runtime/vfpu_convert.h"
#include "runtime/vfpu_matrix.h"
#include "runtime/vfpu_random.h"
#include "tests/runtime/vfpu_test_support.h"

using namespace corvane;
using namespace vfpu_test;

namespace {

class VfpuMatrix : public VfpuTest {
protected:
    // Element (column c, row r) of matrix m.
    uint32_t at(unsigned m, unsigned c, unsigned r) const { return bits(ctx.vfpu[m * 16 + c * 4 + r]); }
    void fill_matrix(unsigned m, float base) {
        for (unsigned i = 0; i < 16; ++i) ctx.vfpu[m * 16 + i] = base + static_cast<float>(i);
    }
};

TEST_F(VfpuMatrix, InitialisationAndTheLastVectorsPrefix) {
    fill_matrix(1, 100);
    vfpu_matrix_init(ctx, 0x04, 4, kVfpuMatrixIdentity);
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(at(1, c, r), bits(c == r ? 1.0f : 0.0f)) << c << r;
    expect_prefixes_reset(ctx);

    // The abs bit of lane 3 makes the last column's diagonal 1/3.
    ctx.source_prefix() = 0x8E4;
    vfpu_matrix_init(ctx, 0x04, 4, kVfpuMatrixIdentity);
    EXPECT_EQ(at(1, 3, 3), 0x3EAAAAABu);
    EXPECT_EQ(at(1, 2, 2), bits(1.0f));

    // vmone.p: a negated lane is not saturated; a masked lane keeps its value.
    fill_matrix(2, 100);
    ctx.source_prefix() = 0x100E4;
    ctx.destination_prefix() = 0x1 | 0x200;
    vfpu_matrix_init(ctx, 0x08, 2, kVfpuMatrixOnes);
    EXPECT_EQ(at(2, 0, 0), bits(1.0f));
    EXPECT_EQ(at(2, 0, 1), bits(1.0f));
    EXPECT_EQ(at(2, 1, 0), bits(-1.0f));
    EXPECT_EQ(at(2, 1, 1), bits(105.0f));
    EXPECT_EQ(at(2, 2, 0), bits(108.0f));  // outside the 2 x 2 matrix

    // vmzero.t; an abs bit turns a 0 into 3. Unknown kinds do nothing.
    ctx.source_prefix() = 0x2E4;
    vfpu_matrix_init(ctx, 0x08, 3, kVfpuMatrixZero);
    EXPECT_EQ(at(2, 0, 0), 0u);
    EXPECT_EQ(at(2, 2, 1), bits(3.0f));
    EXPECT_EQ(at(2, 2, 0), 0u);
    vfpu_matrix_init(ctx, 0x08, 3, 5);
    EXPECT_EQ(at(2, 2, 1), bits(3.0f));
}

TEST_F(VfpuMatrix, MoveAppliesPrefixesToTheLastVectorOnly) {
    fill_matrix(0, 1);
    fill_matrix(1, 100);
    ctx.source_prefix() = 0x100E4;  // negate lane 0
    vfpu_vmmov(ctx, 0x04, 0x00, 4);
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(at(1, c, r), at(0, c, r));
    EXPECT_EQ(at(1, 3, 0), bits(-13.0f));
    EXPECT_EQ(at(1, 3, 1), bits(14.0f));
    expect_prefixes_reset(ctx);

    // The transposed source copies rows into columns; swizzles pick lanes of the last
    // vector, a masked lane keeps the destination's value, saturation clamps.
    ctx.source_prefix() = 0x01;           // last vector: lane 0 reads lane 1 (swizzle 0 for the rest)
    ctx.destination_prefix() = 0x200 | 0x1;
    vfpu_vmmov(ctx, 0x08, 0x20, 2);      // 2 x 2 from the rows of matrix 0
    EXPECT_EQ(at(2, 0, 0), bits(1.0f));
    EXPECT_EQ(at(2, 0, 1), bits(5.0f));
    EXPECT_EQ(at(2, 1, 0), bits(1.0f));  // lane 0 = lane 1 of row 1 (6), saturated to 1
    EXPECT_EQ(at(2, 1, 1), 0u);          // masked: matrix 2 was zero
}

TEST_F(VfpuMatrix, ScaleKeepsMaskedLaneOfTheLastVector) {
    fill_matrix(0, 1);
    fill_matrix(1, 100);
    ctx.vfpu[vfpu_single_index(0x08)] = 2.0f;
    ctx.destination_prefix() = 0x100;
    vfpu_vmscl(ctx, 0x04, 0x00, 0x08, 2);
    EXPECT_EQ(at(1, 0, 0), bits(2.0f));
    EXPECT_EQ(at(1, 0, 1), bits(4.0f));
    EXPECT_EQ(at(1, 1, 0), bits(104.0f));  // lane 0 of the second vector kept
    EXPECT_EQ(at(1, 1, 1), bits(12.0f));
    expect_prefixes_reset(ctx);

    // The scalar from row 3 of its column still reaches every lane; its target
    // bits apply per lane (lane 1 negated).
    ctx.vfpu[vfpu_single_index(0x69)] = 3.0f;  // matrix 2, column 1, row 3
    ctx.target_prefix() = 0x200E4;
    vfpu_vmscl(ctx, 0x04, 0x00, 0x69, 2);
    EXPECT_EQ(at(1, 0, 1), bits(6.0f));
    EXPECT_EQ(at(1, 1, 0), bits(15.0f));
    EXPECT_EQ(at(1, 1, 1), bits(-18.0f));
}

TEST(VfpuHalf, FloatToHalfRoundsAndOverflows) {
    const struct {
        uint32_t in;
        uint16_t out;
    } cases[] = {
        {bits(65520.0f), 0x7C00},   {bits(65504.0f), 0x7BFF},   {bits(1.0e-7f), 0x0002},
        {bits(1.0e-8f), 0x0000},    {kNegZero, 0x8000},         {bits(1.0f), 0x3C00},
        {bits(-2.0f), 0xC000},      {0x7F800123, 0x7F23},       {kPosInf, 0x7C00},
        {kNegInf, 0xFC00},          {0xFFC00000, 0xFE00},       {0x38800000, 0x0400},
        {0x3FFFF000, 0x4000},       {0x3F801000, 0x3C01},       {0x33800000, 0x0001},
        {0x33000000, 0x0001},       {0x387FFFFF, 0x0400},       {bits(1.0e6f), 0x7C00},
        {0x00000001, 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(vfpu_float_to_half(c.in), c.out) << std::hex << c.in;
}

TEST(VfpuHalf, HalfToFloatKeepsNanPayloadUnshifted) {
    EXPECT_EQ(vfpu_half_to_float(0x7E00), 0x7F800200u);
    EXPECT_EQ(vfpu_half_to_float(0x7C00), 0x7F800000u);
    EXPECT_EQ(vfpu_half_to_float(0xFC01), 0xFF800001u);
    EXPECT_EQ(vfpu_half_to_float(0x3C00), 0x3F800000u);
    EXPECT_EQ(vfpu_half_to_float(0x0001), 0x33800000u);
    EXPECT_EQ(vfpu_half_to_float(0x8000), 0x80000000u);
}

TEST_F(VfpuMatrix, HalfConversionsThroughRegisters) {
    put(ctx, 0x00, 3, {1, -2, 65520});
    ctx.source_prefix() = 0x9064;  // lane 0 the constant 0; lane 3 (beyond the triple) the constant 1
    vfpu_vf2h(ctx, 0x04, 0x00, 3);
    EXPECT_EQ(get(ctx, 0x04, 2), (Lanes{0xC0000000, 0x3C007C00, 0, 0}));
    expect_prefixes_reset(ctx);
    vfpu_vf2h(ctx, 0x04, 0x00, 2);  // one word
    EXPECT_EQ(get(ctx, 0x04, 1)[0], 0xC0003C00u);

    put_bits(ctx, 0x08, 2, {0xBC007E00, 0x00017C00});
    vfpu_vh2f(ctx, 0x0C, 0x08, 1);
    EXPECT_EQ(get(ctx, 0x0C, 2), (Lanes{0x7F800200, bits(-1.0f), 0, 0}));
    vfpu_vh2f(ctx, 0x0C, 0x08, 2);
    EXPECT_EQ(get(ctx, 0x0C, 4), (Lanes{0x7F800200, bits(-1.0f), kPosInf, 0x33800000}));
}

TEST_F(VfpuMatrix, ByteHalfwordAndColourNarrowing) {
    put_bits(ctx, 0x00, 3, {0x7FFFFFFF, 0xFFFFFFFF, 0x00800000});
    vfpu_vi2uc(ctx, 0x04, 0x00, 3);
    EXPECT_EQ(get(ctx, 0x04, 1)[0], 0x000100FFu);

    put_bits(ctx, 0x00, 2, {0x12345678, 0x9ABCDEF0});
    vfpu_vi2s(ctx, 0x04, 0x00, 2);
    EXPECT_EQ(get(ctx, 0x04, 1)[0], 0x9ABC1234u);
    put_bits(ctx, 0x00, 3, {0x11110000, 0x22220000, 0x33330000});
    vfpu_vi2s(ctx, 0x04, 0x00, 3);
    EXPECT_EQ(get(ctx, 0x04, 2), (Lanes{0x22221111, 0x00003333, 0, 0}));

    // vt5650 stores directly: no destination prefix, and the prefixes stay.
    put_bits(ctx, 0x00, 4, {0x00FF00FF, 0x0000FF00, 0xFFFFFFFF, 0x00000000});
    ctx.destination_prefix() = 0x300;
    ctx.target_prefix() = 0x55;
    vfpu_vt5650(ctx, 0x04, 0x00, 1);
    EXPECT_EQ(get(ctx, 0x04, 1)[0], 0xF81Fu);
    vfpu_vt5650(ctx, 0x04, 0x00, 4);
    EXPECT_EQ(get(ctx, 0x04, 2), (Lanes{0x07E0F81F, 0x0000FFFF, 0, 0}));
    EXPECT_EQ(ctx.destination_prefix(), 0x300u);
    EXPECT_EQ(ctx.target_prefix(), 0x55u);
}

TEST_F(VfpuMatrix, IntegerWidening) {
    struct Case {
        unsigned sub, n;
        Lanes in, out;
        unsigned lanes;
    };
    const Case cases[] = {
        {kVfpuUc2i, 1, {0x000000FF}, {0x7FFFFFFF, 0, 0, 0}, 4},
        {kVfpuUc2i, 1, {0x80FF0001}, {0x00808080, 0, 0x7FFFFFFF, 0x40404040}, 4},
        {kVfpuC2i, 1, {0x000080FF}, {0xFF000000, 0x80000000, 0, 0}, 4},
        {kVfpuUs2i, 1, {0xFFFF0001}, {0x00008000, 0x7FFF8000, 0, 0}, 2},
        {kVfpuS2i, 1, {0xFFFF0001}, {0x00010000, 0xFFFF0000, 0, 0}, 2},
        {kVfpuS2i, 2, {0xFFFF0001, 0x12345678}, {0x00010000, 0xFFFF0000, 0x56780000, 0x12340000}, 4},
        {kVfpuUs2i, 2, {0x00000002, 0x80000000}, {0x00010000, 0, 0, 0x40000000}, 4},
    };
    for (const auto& c : cases) {
        put_bits(ctx, 0x00, c.n, {c.in[0], c.in[1]});
        put_bits(ctx, 0x04, 4, {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA});
        vfpu_int_widen(ctx, 0x04, 0x00, c.n, c.sub);
        Lanes expected = c.out;
        for (unsigned i = c.lanes; i < 4; ++i) expected[i] = 0xAAAAAAAA;
        EXPECT_EQ(get(ctx, 0x04, 4), expected) << "sub " << c.sub << std::hex << " " << c.in[0];
    }
}

TEST_F(VfpuMatrix, RandomNumbersFromTheFixedSeed) {
    vfpu_vrnd(ctx, 0x00, 1, kVfpuRndi);
    EXPECT_EQ(get(ctx, 0x00, 1)[0], 0x45544086u);  // xorshift128's first output for the fixed seed
    EXPECT_EQ(ctx.random_state()[0], 0x45544086u);
    expect_prefixes_reset(ctx);
    vfpu_vrnd(ctx, 0x00, 3, kVfpuRndi);
    EXPECT_EQ(get(ctx, 0x00, 3), (Lanes{0xF883630F, 0x27373DBD, 0x02E87253, 0}));
    EXPECT_EQ(ctx.random_state()[0], 0x02E87253u);
    EXPECT_EQ(ctx.random_state()[1], 0x27373DBDu);
    EXPECT_EQ(ctx.random_state()[2], 0xF883630Fu);
    EXPECT_EQ(ctx.random_state()[3], 0x45544086u);

    // A state that is not all zero is used as it stands; the float forms.
    const uint32_t state[4] = {1, 2, 3, 4};
    for (unsigned i = 0; i < 4; ++i) ctx.random_state()[i] = state[i];
    vfpu_vrnd(ctx, 0x00, 1, kVfpuRndf1);
    EXPECT_EQ(get(ctx, 0x00, 1)[0], 0x3F802025u);
    for (unsigned i = 0; i < 4; ++i) ctx.random_state()[i] = state[i];
    vfpu_vrnd(ctx, 0x00, 1, kVfpuRndf2);
    EXPECT_EQ(get(ctx, 0x00, 1)[0], 0x40002025u);
}

}  // namespace
