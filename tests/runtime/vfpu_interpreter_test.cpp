// The interpreter's VFPU instructions, each carried out from its instruction word
// through the interpreter's executor.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/decoder.h"
#include "runtime/error.h"
#include "runtime/interpreter.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/vfpu_test_support.h"

using namespace corvane;
using namespace vfpu_test;

namespace {

// Encodings as the guest kit's vfpu.inc writes them.
constexpr uint32_t kSizeS = 0x0000, kSizeP = 0x0080, kSizeT = 0x8000, kSizeQ = 0x8080;
// Register numbers take seven bits, so the size bits 0x80 and 0x8000 fit just above vd and vs.
// Nothing is masked: a number over 0x7F would change the size. A vmov.q to 0x04 from 0x00 becomes
// 0xD0008084.
constexpr uint32_t op(uint32_t base, uint32_t size, uint32_t vd, uint32_t vs = 0, uint32_t vt = 0) {
    return base | size | (vt << 16) | (vs << 8) | vd;
}
// The immediate shares the bits from 16 up with vt, so op is called without a vt when the base
// comes from here. Base 0xD2200000 with scale 1 gives 0xD2210000.
constexpr uint32_t with_imm(uint32_t base, uint32_t imm) { return base | (imm << 16); }
// The register number is split: its low five bits go to bit 16, the rest into the two lowest bits
// of the word, which the 0xFFFC mask keeps free of the offset. Register 0x65 at offset 8 from
// register 4 gives 5 in the upper field and 3 at the bottom, so lv.s is 0xC885000B. A quad carries
// only bit 5 of the number.
constexpr uint32_t mem(uint32_t base, uint32_t gpr, uint32_t reg, int32_t offset, bool quad) {
    return base | (gpr << 21) | ((reg & 0x1F) << 16) | (static_cast<uint32_t>(offset) & 0xFFFC) |
           (quad ? (reg >> 5) & 1 : (reg >> 5) & 3);
}
constexpr uint32_t kLvS = 0xC8000000, kSvS = 0xE8000000, kLvQ = 0xD8000000, kSvQ = 0xF8000000;
// Passed to the executor as the instruction's address. The word itself is handed over directly and
// is not stored there.
constexpr uint32_t kPc = 0x08900000;
constexpr uint32_t kData = 0x08A00000;

class VfpuInterpreterTest : public corvane_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        clear_vfpu();
    }
    // The prefix reset must come after the clearing, because a source prefix of zero is not
    // neutral: its swizzle makes every lane read lane 0. The neutral value is 0xE4.
    void clear_vfpu() {
        std::memset(ctx().vfpu, 0, sizeof ctx().vfpu);
        std::memset(ctx().vfpu_control, 0, sizeof ctx().vfpu_control);
        reset_vfpu_prefixes(ctx());
    }
    // Carries out one word at kPc; its answer.
    bool exec(uint32_t word) { return execute_interpreted_instruction(rt(), ctx(), decode_allegrex(word), kPc); }
    // ASSERT_TRUE leaves only this helper, so after a refused word the calling test still goes on
    // to its own checks.
    void run(uint32_t word) { ASSERT_TRUE(exec(word)) << std::hex << word << ": " << rt().stop_reason(); }
    float single(uint32_t reg) { return ctx().vfpu[vfpu_single_index(reg)]; }
    uint32_t single_bits(uint32_t reg) { return bits(single(reg)); }
    // Lives as long as the fixture object, so dot mode 0 is chosen before SetUp runs. A test that
    // needs another mode puts its own ScopedDotMode in an inner scope.
    ScopedDotMode exact_mode{0};
};

TEST_F(VfpuInterpreterTest, MovesBetweenGeneralAndVfpuRegisters) {
    AllegrexContext& c = ctx();
    // A signaling NaN, compared by its bits: a move that went through float arithmetic could quiet
    // it, and a float comparison of NaNs is always false.
    c.gpr[8] = 0x7F800001;
    // Register 0x25 has column 1 in bits 0 and 1, matrix 1 in bits 2 to 4 and row 1 in bits 5 and
    // 6, hence index 16 + 4 + 1 = 21.
    run(0x48E00000 | (8 << 16) | 0x25);  // mtv t0, S111
    EXPECT_EQ(bits(c.vfpu[21]), 0x7F800001u);
    run(0x48600000 | (9 << 16) | 0x25);  // mfv t1, S111
    EXPECT_EQ(c.gpr[9], 0x7F800001u);

    c.vfpu_condition() = 0x2A;
    run(0x48600000 | (9 << 16) | 131);  // mfv of the condition register
    EXPECT_EQ(c.gpr[9], 0x2Au);
    run(0x48600000 | (9 << 16) | 200);  // past the control registers: 0
    EXPECT_EQ(c.gpr[9], 0u);
    run(0x48600000 | (0 << 16) | 0x25);  // never into register 0
    EXPECT_EQ(c.gpr[0], 0u);

    c.gpr[8] = 0xFFFFFFFF;
    run(0x48E00000 | (8 << 16) | 130);  // mtv into the destination prefix, unmasked
    EXPECT_EQ(c.destination_prefix(), 0xFFFFFFFFu);
    // The whole context is compared as bytes, so a stray write to any register shows, and the NaN
    // held in S111 still counts as equal.
    const AllegrexContext before = c;
    run(0x48E00000 | (8 << 16) | 200);  // changes nothing
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

TEST_F(VfpuInterpreterTest, PrefixWritesAndFlush) {
    AllegrexContext& c = ctx();
    run(0xDC000000 | 0xFFFFF);
    run(0xDD000000 | 0x12345);
    // The destination prefix keeps twelve bits of its immediate, so 0xFFFFFF reads back as 0xFFF;
    // the source prefix takes all twenty bits of 0xFFFFF.
    run(0xDE000000 | 0xFFFFFF);
    EXPECT_EQ(c.source_prefix(), 0xFFFFFu);
    EXPECT_EQ(c.target_prefix(), 0x12345u);
    EXPECT_EQ(c.destination_prefix(), 0xFFFu);

    run(0xFFFF040D);  // vflush: prefixes stay
    run(0xFFFF0000);
    EXPECT_EQ(c.source_prefix(), 0xFFFFFu);
    run(0xFFFEFFFF);  // a word of opcode 0x3F below 0xFFFF0000 resets them
    expect_prefixes_reset(c);
    // The prefix has to be loaded again, or the reset by 0xFC000000, the lowest word of that
    // opcode, could not be seen.
    run(0xDC000000 | 0x1B);
    run(0xFC000000);
    expect_prefixes_reset(c);

    // A prefix applies to the next consuming instruction only.
    put(c, 0x00, 4, {1, 2, 3, 4});
    // 0x1B holds two bits per lane, lowest lane first: 3, 2, 1, 0. Lane 0 reads lane 3 and so on,
    // which reverses the vector.
    run(0xDC000000 | 0x1B);
    run(op(0xD0000000, kSizeQ, 0x04, 0x00));  // vmov.q
    EXPECT_EQ(get(c, 0x04, 4), f4(4, 3, 2, 1));
    // The same word again, now without a prefix: the first vmov used it up, so the order is plain.
    run(op(0xD0000000, kSizeQ, 0x04, 0x00));
    EXPECT_EQ(get(c, 0x04, 4), f4(1, 2, 3, 4));
}

TEST_F(VfpuInterpreterTest, ImmediateLoads) {
    // The 16-bit immediate is signed, so 0xFFFB is -5.
    run(0xDF000000 | (0x25u << 16) | 0xFFFB);  // viim.s S111, -5
    EXPECT_EQ(ctx().vfpu[21], -5.0f);
    run(0xDF800000 | (0x25u << 16) | 0x3C00);  // vfim.s S111, 1.0
    EXPECT_EQ(ctx().vfpu[21], 1.0f);
    // A half-float NaN has its payload shifted into place here: 0x200 moved up by 13 bits is
    // 0x400000, giving 0x7FC00000. The vh2f conversion differs and leaves the payload unshifted,
    // as 0x7F800200.
    run(0xDF800000 | (0x25u << 16) | 0x7E00);
    EXPECT_EQ(bits(ctx().vfpu[21]), 0x7FC00000u);
    ctx().destination_prefix() = 0x3;  // saturation [-1, 1] applies
    run(0xDF000000 | (0x25u << 16) | 0xFFFB);
    EXPECT_EQ(ctx().vfpu[21], -1.0f);
}

TEST_F(VfpuInterpreterTest, FloatToIntegerRoundingModes) {
    struct Case {
        uint32_t base;  // vf2in, vf2iz, vf2iu, vf2id
        uint32_t value, scale, expected;
    };
    const uint32_t in = 0xD2000000, iz = 0xD2200000, iu = 0xD2400000, id = 0xD2600000;
    // The scale multiplies by a power of two before rounding: 0.75 with scale 2 is 3. Ties go to
    // the even integer for vf2in, so 2.5 gives 2 and 3.5 gives 4. Results out of range clamp, and
    // a NaN of either sign gives 0x7FFFFFFF. 2147483520 is the largest float below 2^31, so it
    // must convert without clamping.
    const Case cases[] = {
        {in, bits(2.5f), 0, 2},           {in, bits(3.5f), 0, 4},          {in, bits(-2.5f), 0, 0xFFFFFFFE},
        {iz, bits(-1.7f), 0, 0xFFFFFFFF}, {iu, bits(1.2f), 0, 2},          {id, bits(-1.2f), 0, 0xFFFFFFFE},
        {iz, bits(1.5f), 1, 3},           {in, bits(0.75f), 2, 3},         {iu, bits(-0.5f), 0, 0},
        {in, kQuietNan, 0, 0x7FFFFFFF},   {iz, kNegQuietNan, 0, 0x7FFFFFFF}, {id, kNegInf, 0, 0x80000000},
        {iu, kPosInf, 0, 0x7FFFFFFF},     {iz, bits(2147483648.0f), 0, 0x7FFFFFFF},
        {iz, bits(-2147483648.0f), 0, 0x80000000}, {iz, bits(2147483520.0f), 0, 0x7FFFFF80},
        {iz, bits(1.0f), 31, 0x7FFFFFFF}, {id, bits(-1.0f), 31, 0x80000000},
    };
    for (const auto& c : cases) {
        put_bits(ctx(), 0x00, 1, {c.value});
        run(op(with_imm(c.base, c.scale), kSizeS, 0x04, 0x00));
        EXPECT_EQ(single_bits(0x04), c.expected) << std::hex << c.base << " " << c.value << " scale " << c.scale;
    }
    // The write mask keeps lane 1; saturation does not apply to integers; prefixes reset.
    put(ctx(), 0x00, 2, {1.5f, 2.5f});
    put_bits(ctx(), 0x04, 2, {0xAAAAAAAA, 0xBBBBBBBB});
    // 0x200 masks lane 1 and 0x1 asks for saturation of lane 0. With bit 16 of the source prefix
    // negating lane 0, 1.5 becomes -1.5 and, scaled by 2, -3 or 0xFFFFFFFD; lane 1 keeps
    // 0xBBBBBBBB.
    ctx().destination_prefix() = 0x200 | 0x1;
    ctx().source_prefix() = 0x100E4;  // the source prefix does apply
    run(op(with_imm(iz, 1), kSizeP, 0x04, 0x00));
    EXPECT_EQ(get(ctx(), 0x04, 2), (Lanes{0xFFFFFFFD, 0xBBBBBBBB, 0, 0}));
    expect_prefixes_reset(ctx());
}

TEST_F(VfpuInterpreterTest, IntegerToFloat) {
    // Scale 1 halves the integer. 0x7FFFFFFF has no exact float: it rounds to 2^31, and half of
    // that is 1073741824.
    put_bits(ctx(), 0x00, 3, {3, 0xFFFFFFFF, 0x7FFFFFFF});
    run(op(with_imm(0xD2800000, 1), kSizeT, 0x04, 0x00));
    EXPECT_EQ(get(ctx(), 0x04, 3), f4(1.5f, -0.5f, 1073741824.0f));
}

TEST_F(VfpuInterpreterTest, Fills) {
    // The nines make untouched lanes visible: the triple vcst further down must leave lane 3 at 9.
    put(ctx(), 0x04, 4, {9, 9, 9, 9});
    run(op(0xD0030000, kSizeP, 0x01));  // vidt.p with w & 1 = 1
    EXPECT_EQ(get(ctx(), 0x01, 2), f4(0, 1));
    run(op(0xD0030000, kSizeS, 0x01));  // a single at such vd: 0
    EXPECT_EQ(single_bits(0x01), 0u);
    // The low two bits of the register number choose the lane that gets the 1: 0x06 & 3 is 2. For
    // a pair only the lowest bit counts.
    run(op(0xD0030000, kSizeQ, 0x06));  // matrix 1, column 2: lane 2
    EXPECT_EQ(get(ctx(), 0x06, 4), f4(0, 0, 1, 0));
    run(op(with_imm(0xD0600000, 5), kSizeT, 0x04));  // vcst 2/pi
    EXPECT_EQ(get(ctx(), 0x04, 4), (Lanes{0x3F22F983, 0x3F22F983, 0x3F22F983, bits(9)}));
    run(op(with_imm(0xD0600000, 19), kSizeS, 0x04));
    EXPECT_EQ(single_bits(0x04), 0x3F5DB3D7u);
    run(op(with_imm(0xD0600000, 25), kSizeS, 0x04));  // entries past 19 are 0
    EXPECT_EQ(single_bits(0x04), 0u);
    run(op(0xD0070000, kSizeQ, 0x04));  // vone
    EXPECT_EQ(get(ctx(), 0x04, 4), f4(1, 1, 1, 1));
    // Bit 11 masks lane 3, which therefore keeps the 1 that vone has just written.
    ctx().destination_prefix() = 0x800;
    run(op(0xD0060000, kSizeQ, 0x04));  // vzero, lane 3 masked
    EXPECT_EQ(get(ctx(), 0x04, 4), f4(0, 0, 0, 1));
}

TEST_F(VfpuInterpreterTest, FourFunctionArithmetic) {
    put(ctx(), 0x00, 4, {1, 2, 3, 4});
    put(ctx(), 0x04, 4, {8, 6, 0, -2});
    run(op(0x60000000, kSizeQ, 0x08, 0x00, 0x04));
    EXPECT_EQ(get(ctx(), 0x08, 4), f4(9, 8, 3, 2));
    run(op(0x60800000, kSizeT, 0x08, 0x00, 0x04));
    EXPECT_EQ(get(ctx(), 0x08, 3), f4(-7, -4, 3));
    run(op(0x64000000, kSizeP, 0x08, 0x00, 0x04));
    EXPECT_EQ(get(ctx(), 0x08, 2), f4(8, 12));
    // A swizzle may reach beyond the operand's size: this single division takes its divisor from
    // lane 2 of the column, so it computes 1 / 0 and not 1 / 8.
    ctx().target_prefix() = 0xE6;  // lane 0 reads lane 2 (0)
    run(op(0x63800000, kSizeS, 0x08, 0x00, 0x04));
    EXPECT_EQ(single_bits(0x08), kPosInf);
    expect_prefixes_reset(ctx());
}

// Input and result are raw bits, since a float comparison could neither tell -0 from +0 nor match
// a NaN.
struct UnaryCase {
    uint32_t rt;
    uint32_t in, out;
};

TEST_F(VfpuInterpreterTest, UnaryGroupExactResults) {
    // Signed zeros and NaNs are where the operations differ: rt 4 turns -0 into +0 while rt 5
    // keeps it, and rt 1 and 2 change only the sign bit even of a NaN.
    const UnaryCase cases[] = {
        {0, 0x7F800001, 0x7F800001},  {1, 0xFFC00123, 0x7FC00123}, {1, bits(-2.0f), bits(2.0f)},
        {2, kQuietNan, kNegQuietNan}, {2, 0, kNegZero},
        {4, kNegZero, 0},             {4, bits(-3.0f), 0},         {4, bits(1.5f), bits(1.0f)},
        {4, bits(0.5f), bits(0.5f)},  {4, kQuietNan, kQuietNan},
        {5, bits(-2.0f), bits(-1.0f)}, {5, bits(2.0f), bits(1.0f)}, {5, kNegZero, kNegZero},
        {5, kQuietNan, kQuietNan},
        {16, kNegZero, kNegInf},      {16, bits(4.0f), bits(0.25f)},
        {17, 0, kPosInf},             {17, bits(4.0f), bits(0.5f)},
        {22, kNegZero, 0},            {22, bits(9.0f), bits(3.0f)},
        {24, bits(2.0f), bits(-0.5f)}, {24, 0, kNegInf},
    };
    for (const auto& c : cases) {
        put_bits(ctx(), 0x00, 1, {c.in});
        // rt selects the operation from bit 16 up; 22 gives the word 0xD0160000, the square root.
        run(op(0xD0000000 | (c.rt << 16), kSizeS, 0x04, 0x00));
        EXPECT_EQ(single_bits(0x04), c.out) << "rt " << c.rt << std::hex << " of " << c.in;
    }
    // vsqrt of a negative number is a NaN with its sign clear.
    put(ctx(), 0x00, 1, {-4});
    run(op(0xD0160000, kSizeS, 0x04, 0x00));
    EXPECT_TRUE(std::isnan(single(0x04)));
    EXPECT_EQ(single_bits(0x04) >> 31, 0u);
}

TEST_F(VfpuInterpreterTest, UnaryGroupLibmResults) {
    // Angles are in quarter turns, so an input of 1.0 means half_pi. It is the float constant
    // widened to double, a little above pi/2, so the expected cosine of 1.0 is about -4.4e-8 and
    // not 0.
    const double half_pi = static_cast<double>(1.57079637f);
    struct Case {
        uint32_t rt;
        float in;
        double exact;
    };
    const Case cases[] = {
        {18, 1.0f, std::sin(half_pi)},           {18, 0.5f, std::sin(0.5 * half_pi)},
        {19, 0.0f, 1.0},                         {19, 1.0f, std::cos(half_pi)},
        {20, 3.0f, 8.0},                         {20, -1.5f, std::exp2(-1.5)},
        {21, 8.0f, 3.0},                         {21, 10.0f, std::log2(10.0)},
        {23, 1.0f, std::asin(1.0) * static_cast<double>(0.636619747f)},
        {23, 0.5f, std::asin(0.5) * static_cast<double>(0.636619747f)},
        {26, 1.0f, -std::sin(half_pi)},          {26, 0.25f, -std::sin(0.25 * half_pi)},
        {28, 1.0f, 0.5},                         {28, -2.0f, 4.0},
    };
    for (const auto& c : cases) {
        put(ctx(), 0x00, 1, {c.in});
        run(op(0xD0000000 | (c.rt << 16), kSizeS, 0x04, 0x00));
        SCOPED_TRACE("rt " + std::to_string(c.rt) + " of " + std::to_string(c.in));
        expect_libm_close(single(0x04), c.exact);
    }
}

TEST_F(VfpuInterpreterTest, SignHalfCrossSocpAndButterfly) {
    // Both a zero of either sign and a NaN have the sign value +0.
    put_bits(ctx(), 0x00, 4, {kNegZero, bits(-3.0f), bits(2.0f), kQuietNan});
    run(op(0xD04A0000, kSizeQ, 0x04, 0x00));  // vsgn
    EXPECT_EQ(get(ctx(), 0x04, 4), f4(0, -1, 1, 0));

    put(ctx(), 0x00, 3, {1, 2, 3});
    put(ctx(), 0x04, 3, {4, 5, 6});
    // Only half of a cross product, without the subtractions: 2 * 6, 3 * 4 and 1 * 5.
    run(op(0x66800000, kSizeT, 0x08, 0x00, 0x04));  // vcrs.t
    EXPECT_EQ(get(ctx(), 0x08, 3), f4(12, 12, 5));

    // Each source lane x gives the pair 1 - x and x, clamped to [0, 1]: 0.25 yields 0.75 and 0.25,
    // while 2 yields -1 and 2, clamped to 0 and 1.
    put(ctx(), 0x00, 2, {0.25f, 2.0f});
    run(op(0xD0450000, kSizeP, 0x08, 0x00));  // vsocp.p writes four lanes
    EXPECT_EQ(get(ctx(), 0x08, 4), f4(0.75f, 0.25f, 0, 1));
    run(op(0xD0450000, kSizeS, 0x0C, 0x00));  // vsocp.s writes a pair
    EXPECT_EQ(get(ctx(), 0x0C, 2), f4(0.75f, 0.25f));

    put(ctx(), 0x00, 4, {1, 2, 3, 4});
    // Works on neighbouring pairs as sum and difference: 1 + 2, 1 - 2, 3 + 4, 3 - 4.
    run(op(0xD0420000, kSizeQ, 0x08, 0x00));  // vbfy1.q
    EXPECT_EQ(get(ctx(), 0x08, 4), f4(3, -1, 7, -1));
    run(op(0xD0420000, kSizeP, 0x0C, 0x00));
    EXPECT_EQ(get(ctx(), 0x0C, 2), f4(3, -1));
}

TEST_F(VfpuInterpreterTest, UnsupportedSizesAreReported) {
    struct Case {
        uint32_t word;
        const char* reason;
    };
    const Case cases[] = {
        {op(0xD0450000, kSizeT, 0x08, 0x00), "vsocp with triple/quad source"},
        {op(0xD0450000, kSizeQ, 0x08, 0x00), "vsocp with triple/quad source"},
        {op(0xD0420000, kSizeS, 0x08, 0x00), "vbfy1 with single/triple source"},
        {op(0xD0420000, kSizeT, 0x08, 0x00), "vbfy1 with single/triple source"},
    };
    for (const auto& c : cases) {
        // A prefix that is not neutral shows whether a refused instruction used it up; it must
        // still be there afterwards.
        ctx().source_prefix() = 0x1B;
        ctx().pc = 0;
        const AllegrexContext before = ctx();
        EXPECT_FALSE(exec(c.word));
        EXPECT_EQ(rt().stop_reason(), "Unsupported Allegrex instruction " + hex32(c.word) + " at " + hex32(kPc) + ": " +
                                          c.reason);
        EXPECT_EQ(ctx().pc, kPc);
        // The program counter is the one field a refusal may change. It is put back to its earlier
        // value so that the byte comparison covers all the others.
        ctx().pc = 0;
        EXPECT_EQ(std::memcmp(&before, &ctx(), sizeof before), 0) << "the context is unchanged";
        rt().run(0, 0);  // clears the stop state
    }
}

TEST_F(VfpuInterpreterTest, MatrixProductIgnoresPrefixesAndUsesTheFusedChain) {
    for (unsigned i = 0; i < 16; ++i) ctx().vfpu[i] = static_cast<float>(i + 1);
    // Columns are stored one after another, four floats each, so the diagonal elements lie five
    // apart.
    for (unsigned i = 0; i < 4; ++i) ctx().vfpu[16 + i * 5] = 1.0f;  // matrix 1: identity
    // Were the prefixes honoured, 0xF000 would replace all four source lanes with constants and
    // 0xF00 would mask every result lane. They have no effect on the product but are still reset
    // by it.
    ctx().source_prefix() = 0xF000;
    ctx().destination_prefix() = 0xF00;
    run(op(0xF0000000, kSizeQ, 0x08, 0x20, 0x04));  // vmmul.q M200, E000, M100
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(ctx().vfpu[32 + i], static_cast<float>(i + 1)) << i;
    expect_prefixes_reset(ctx());

    // Row 0 of matrix 0 (1, 1 + 2^-12) against column 0 of matrix 1 (-1, 1 + 2^-12):
    // 2^-11 + 2^-24 by the fused chain from +0, in either dot mode.
    const float e = 1 + std::ldexp(1.0f, -12);
    // The square of e is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so rounding that
    // product before adding -1 would lose the 2^-24 term that the check looks for.
    ctx().vfpu[0] = 1;
    ctx().vfpu[4] = e;
    ctx().vfpu[16] = -1;
    ctx().vfpu[17] = e;
    for (uint8_t mode : {0, 1}) {
        ScopedDotMode scoped(mode);
        run(op(0xF0000000, kSizeP, 0x08, 0x20, 0x04));
        EXPECT_EQ(ctx().vfpu[32], std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24)) << "mode " << int(mode);
    }
}

TEST_F(VfpuInterpreterTest, TransformsAndTheHomogeneousLane) {
    AllegrexContext& c = ctx();
    // Matrix 0 by rows.
    put(c, 0x20, 4, {1, 0, 0, 10});
    put(c, 0x21, 4, {0, 2, 0, 20});
    put(c, 0x22, 4, {0, 0, 3, 30});
    put(c, 0x23, 4, {0, 0, 0, 1});
    put(c, 0x04, 4, {1, 1, 1, 1});
    // Each result lane is one matrix row times the vector of ones, which is the row's sum: 1 + 10,
    // 2 + 20, 3 + 30 and 1.
    run(op(0xF1800000, kSizeQ, 0x08, 0x20, 0x04));  // vtfm4.q C200, E000, C100
    EXPECT_EQ(get(c, 0x08, 4), f4(11, 22, 33, 1));

    // vhtfm3 (matrix 3, vector 2): the third vector lane is 1.0 whatever vt holds.
    put(c, 0x20, 3, {1, 0, 5});
    put(c, 0x21, 3, {0, 1, 6});
    put(c, 0x22, 3, {0, 0, 1});
    put(c, 0x04, 3, {1, 2, 99});
    // The size field says pair, yet three rows are used and three lanes written. Row 0 gives 1 * 1
    // + 0 * 2 + 5 * 1 = 6; the 99 in the vector takes no part.
    run(op(0xF1000000, kSizeP, 0x08, 0x20, 0x04));
    EXPECT_EQ(get(c, 0x08, 3), f4(6, 8, 1));

    // Only the last lane honours the destination prefix, with lane 0's settings.
    put(c, 0x08, 4, {7, 7, 7, 7});
    // This is the mask bit of lane 0, but it protects lane 2, the last one written: lanes 0 and 1
    // still receive 6 and 8. Lane 3 lies outside the result and keeps its 7 as well.
    c.destination_prefix() = 0x100;
    run(op(0xF1000000, kSizeP, 0x08, 0x20, 0x04));
    EXPECT_EQ(get(c, 0x08, 4), f4(6, 8, 7, 7));
    c.destination_prefix() = 0x1;
    put(c, 0x22, 3, {0, 0, 5});
    run(op(0xF1000000, kSizeP, 0x08, 0x20, 0x04));
    EXPECT_EQ(get(c, 0x08, 3), f4(6, 8, 1));  // 5 saturated to 1, the first lanes not
    // The source prefix applies to the last row, the target prefix to the vector.
    c.source_prefix() = 0x400E4;  // negate lane 2
    // Lanes 0 and 1 show that the earlier rows ignore both prefixes: in row 0 the constant would
    // turn 6 into 5, and the negation would turn it into -4. The last row gives -5 * 1.
    c.target_prefix() = 0x1000 | 0xE4;  // lane 0 the constant 0
    run(op(0xF1000000, kSizeP, 0x08, 0x20, 0x04));
    EXPECT_EQ(get(c, 0x08, 3), f4(6, 8, -5));
    expect_prefixes_reset(c);
}

TEST_F(VfpuInterpreterTest, LoadsAndStores) {
    AllegrexContext& c = ctx();
    c.gpr[4] = kData;
    // Each word repeats its own position as a digit, so a loaded value tells which address it came
    // from: offset 8 holds 0x33333333.
    for (unsigned i = 0; i < 8; ++i) rt().memory.store32(kData + 4 * i, 0x11111111 * (i + 1));
    run(mem(kLvS, 4, 0x65, 8, false));  // lv.s S113 (row 3 of column 1, matrix 1), 8($a0)
    EXPECT_EQ(bits(c.vfpu[16 + 4 + 3]), 0x33333333u);
    run(mem(kSvS, 4, 0x65, 0x20, false));
    EXPECT_EQ(rt().memory.load32(kData + 0x20), 0x33333333u);

    run(mem(kLvQ, 4, 0x21, 4, true));  // lv.q R001: row 1 of matrix 0
    EXPECT_EQ(get(c, 0x21, 4), (Lanes{0x22222222, 0x33333333, 0x44444444, 0x55555555}));
    run(mem(kLvQ, 4, 0x0A, 0, true) | 2);  // bit 1 of the word is ignored
    EXPECT_EQ(get(c, 0x0A, 4), (Lanes{0x11111111, 0x22222222, 0x33333333, 0x44444444}));
    // If the store applied this reversing prefix, the four words would arrive in the opposite
    // order.
    c.source_prefix() = 0x1B;
    run(mem(kSvQ, 4, 0x21, 0x30, true));  // stores ignore the prefixes and keep them
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(rt().memory.load32(kData + 0x30 + 4 * i), 0x11111111u * (i + 2));
    EXPECT_EQ(c.source_prefix(), 0x1Bu);

    // A load that runs off the end of RAM throws and leaves the register unchanged.
    c.gpr[5] = 0x09FFFFF8;
    // The first two words still lie in RAM, so an executor that wrote lanes as it read them would
    // change the register before the throw. Alignment is not the cause, as the quad load from
    // kData + 4 above succeeds.
    const Lanes before = get(c, 0x0A, 4);
    EXPECT_THROW(exec(mem(kLvQ, 5, 0x0A, 0, true)), Error);
    EXPECT_EQ(get(c, 0x0A, 4), before);
}

// Every kind the interpreter hands to the shared routines, reached from its word.
struct DispatchCase {
    const char* name;
    uint32_t word;
    // Lanes beyond this count are not compared; get returns them as 0, as the expected values have
    // them.
    unsigned lanes;  // of the destination C020 (matrix 0, column 2)
    Lanes expected;
};

TEST_F(VfpuInterpreterTest, SharedRoutinesReachedFromTheirWords) {
    // Three neighbouring columns of matrix 0, so the destination overlaps neither source.
    const uint32_t S = 0x00, T = 0x01, D = 0x02;
    const DispatchCase cases[] = {
        {"vmin.q", op(0x6D000000, kSizeQ, D, S, T), 4, f4(1, 2, 2, 1)},
        {"vmax.q", op(0x6D800000, kSizeQ, D, S, T), 4, f4(4, 3, 3, 4)},
        {"vscmp.q", op(0x6E800000, kSizeQ, D, S, T), 4, f4(-1, -1, 1, 1)},
        {"vsge.q", op(0x6F000000, kSizeQ, D, S, T), 4, f4(0, 0, 1, 1)},
        {"vslt.q", op(0x6F800000, kSizeQ, D, S, T), 4, f4(1, 1, 0, 0)},
        {"vfad.q", op(0xD0460000, kSizeQ, D, S), 1, f4(10)},
        {"vavg.q", op(0xD0470000, kSizeQ, D, S), 1, f4(2.5f)},
        {"vdot.q", op(0x64800000, kSizeQ, D, S, T), 1, f4(20)},
        {"vhdp.q", op(0x66000000, kSizeQ, D, S, T), 1, f4(17)},
        {"vscl.q", op(0x65000000, kSizeQ, D, S, T), 4, f4(4, 8, 12, 16)},
        {"vocp.q", op(0xD0440000, kSizeQ, D, S), 4, f4(0, -1, -2, -3)},
        {"vqmul.q", op(0xF2800000, kSizeQ, D, S, T), 4, f4(12, 24, 6, -12)},
        {"vcrsp.t", op(0xF2800000, kSizeT, D, S, T), 3, f4(-5, 10, -5)},
        {"vcmovt.q 6", op(with_imm(0xD2A00000, 6), kSizeQ, D, S), 4, f4(1, 9, 3, 9)},
        {"vcmovf.q 6", op(with_imm(0xD2A80000, 6), kSizeQ, D, S), 4, f4(9, 2, 9, 4)},
        {"vrndi.s", op(0xD0210000, kSizeS, D), 1, {0x45544086}},
        {"vrndf1.p", op(0xD0220000, kSizeP, D), 2, {0x3FD44086, 0x3F83630F}},
        {"vrndf2.s", op(0xD0230000, kSizeS, D), 1, {0x40544086}},
        {"vi2uc.q", op(0xD03C0000, kSizeQ, D, S), 1, {0x8180807F}},
        {"vi2s.q", op(0xD03F0000, kSizeQ, D, S), 2, {0x40003F80, 0x40804040}},
        {"vuc2i.s", op(0xD0380000, kSizeS, D, S), 4, {0, 0, 0x40404040, 0x1F9F9F9F}},
        {"vc2i.s", op(0xD0390000, kSizeS, D, S), 4, {0, 0, 0x80000000, 0x3F000000}},
        {"vus2i.s", op(0xD03A0000, kSizeS, D, S), 2, {0, 0x1FC00000}},
        {"vs2i.s", op(0xD03B0000, kSizeS, D, S), 2, {0, 0x3F800000}},
        {"vf2h.p", op(0xD0320000, kSizeP, D, S), 1, {0x40003C00}},
        {"vh2f.s", op(0xD0330000, kSizeS, D, S), 2, {0, 0x3FF00000}},
        {"vt5650.s", op(0xD05B0000, kSizeS, D, S), 1, {0x8000}},
    };
    for (const auto& c : cases) {
        // Needed in each round: the random cases all expect to start from the fixed seed, so
        // numbers drawn by one must not move the next one on.
        clear_vfpu();
        put(ctx(), S, 4, {1, 2, 3, 4});
        put(ctx(), T, 4, {4, 3, 2, 1});
        put(ctx(), D, 4, {9, 9, 9, 9});
        // Bits 0 and 2 are set, so vcmovt with selector 6 copies lanes 0 and 2, and vcmovf the
        // other two. The lanes not copied keep the 9.
        ctx().vfpu_condition() = 0x5;
        run(c.word);
        Lanes expected = c.expected;
        EXPECT_EQ(get(ctx(), D, c.lanes), expected) << c.name;
        if (std::string(c.name) != "vt5650.s") expect_prefixes_reset(ctx());
    }

    // vrot.p with the sine in lane 1 and the cosine in lane 0.
    put(ctx(), S, 4, {1, 2, 3, 4});
    // Immediate 4 puts the cosine in the lane named by bits 0 and 1, here 0, and the sine in the
    // lane named by bits 2 and 3, here 1. The angle is lane 0 of S, one quarter turn.
    run(op(with_imm(0xF3A00000, 0x4), kSizeP, D, S));
    expect_libm_close(ctx().vfpu[8], std::cos(static_cast<double>(1.57079637f)));
    EXPECT_EQ(ctx().vfpu[9], 1.0f);

    // vcmp writes only the condition register; the matrix kinds write matrix 1.
    put(ctx(), T, 4, {4, 3, 2, 1});
    // Drops the 5 left by the loop, so the result comes from the comparison alone. 1 < 4 and 2 < 3
    // set bits 0 and 1, and bit 4 says that some lane matched; bit 5, for all lanes, stays clear,
    // giving 0x13.
    ctx().vfpu_condition() = 0;
    run(op(0x6C000002, kSizeQ, 0, S, T));  // vcmp.q LT
    EXPECT_EQ(ctx().vfpu_condition(), 0x13u);
    run(op(0xF3830000, kSizeP, 0x04));  // vmidt.p M100
    EXPECT_EQ(get(ctx(), 0x04, 2), f4(1, 0));
    EXPECT_EQ(get(ctx(), 0x05, 2), f4(0, 1));
    run(op(0xF3870000, kSizeP, 0x04));  // vmone.p
    EXPECT_EQ(get(ctx(), 0x05, 2), f4(1, 1));
    run(op(0xF3860000, kSizeP, 0x04));  // vmzero.p
    EXPECT_EQ(get(ctx(), 0x05, 2), f4(0, 0));
    // The source's second column is T, whose first two lanes are 4 and 3.
    run(op(0xF3800000, kSizeP, 0x04, 0x00));  // vmmov.p M100, M000
    EXPECT_EQ(get(ctx(), 0x05, 2), f4(4, 3));
    run(op(0xF2000000, kSizeP, 0x04, 0x00, 0x01));  // vmscl.p M100, M000, S010 (= 4)
    EXPECT_EQ(get(ctx(), 0x04, 2), f4(4, 8));
    EXPECT_EQ(get(ctx(), 0x05, 2), f4(16, 12));
}

}  // namespace
