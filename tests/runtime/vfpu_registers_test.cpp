// VFPU register addressing, source and destination prefixes, and the exact and
// fused dot products.

#include <bit>
#include <cmath>

#include "runtime/vfpu_dot.h"
#include "tests/runtime/vfpu_test_support.h"

using namespace corvane;
using namespace vfpu_test;

namespace {

// Exercises the register addressing and prefix helpers, then the dot products. Results are mostly
// compared as bit patterns, because float equality treats -0 and +0 as equal and fails on a NaN.
// Several tests walk a table of cases; those built on VfpuTest start from zeroed registers with
// identity prefixes. The dot tests check fixed results in both modes, then hold the runtime's
// exact form against an integer model on pseudo-random lanes. The dot mode is process-wide, so
// tests that change it hold a ScopedDotMode, which puts the old value back.
struct LaneCase {
    uint32_t reg;
    unsigned n;
    std::array<unsigned, 4> indices;  // element of lanes 0 to n - 1
};

// An element is 16 * matrix + 4 * column + row, with the matrix in bits 2 to 4. For a single, bits
// 0 and 1 give the column and bits 5 and 6 the row: 0x25 is 16 + 4 + 1 = 21. For longer vectors
// bit 5 selects a row instead of a column, and bit 6 moves the start by 2 for a pair or quad but
// by 1 for a triple.
TEST(VfpuAddressing, VectorLanesNameTheirElements) {
    const LaneCase cases[] = {
        {0x25, 1, {21}},               // matrix 1, column 1, row 1
        {0x61, 1, {7}},                // matrix 0, column 1, row 3
        {0x00, 4, {0, 1, 2, 3}},       // column 0 of matrix 0
        {0x41, 4, {6, 7, 4, 5}},       // column 1 from row 2, wrapping
        {0x60, 4, {8, 12, 0, 4}},      // row 0 from column 2, wrapping
        {0x40, 3, {1, 2, 3}},          // triple from row 1
        {0x62, 3, {6, 10, 14}},        // row 2 from column 1
        {0x5F, 2, {126, 127}},         // matrix 7, column 3, rows 2 and 3
        {0x27, 2, {19, 23}},           // matrix 1, row 3, columns 0 and 1
    };
    for (const auto& c : cases)
        for (unsigned i = 0; i < c.n; ++i)
            EXPECT_EQ(vfpu_lane_index(c.reg, c.n, i), c.indices[i]) << std::hex << c.reg << " n=" << c.n << " lane " << i;
}

// Wrapping stays inside the matrix: for 0x47 the start column 3 plus vector 1 gives 4, which wraps
// to column 0 at element 16 instead of running on into matrix 2 at element 32.
TEST(VfpuAddressing, MatrixVectorsAreColumnsOrRowsAndWrap) {
    // Matrix 1 (elements 16 to 31); vector 1, lane 2.
    EXPECT_EQ(vfpu_matrix_index(0x04, 4, 1, 2), 16u + 1 * 4 + 2);
    EXPECT_EQ(vfpu_matrix_index(0x24, 4, 1, 2), 16u + 2 * 4 + 1);  // transposed: row 1, column 2
    // A 2 x 2 matrix starting at column 3, row 2: vector 1 is column 0, lanes rows 2 and 3.
    EXPECT_EQ(vfpu_matrix_index(0x47, 2, 1, 0), 16u + 0 * 4 + 2);
    EXPECT_EQ(vfpu_matrix_index(0x47, 2, 1, 1), 16u + 0 * 4 + 3);
    // A 3 x 3 matrix starting at row 1: vector 2 lane 2 is column 2, row 3.
    EXPECT_EQ(vfpu_matrix_index(0x40, 3, 2, 2), 0u + 2 * 4 + 3);
}

TEST(VfpuAddressing, ReadsAndWritesKeepPatternsAndTouchOnlyTheirLanes) {
    // Zeroed registers make a stray write visible, since none of the four input patterns is zero.
    AllegrexContext ctx{};
    const float in[4] = {flt(0x7F800001), flt(0x80000000), 1.5f, flt(0xFFC00001)};  // a signalling NaN stays one
    write_vfpu_vector(ctx, in, 0x60, 4);
    for (unsigned i = 0; i < 128; ++i) {
        const bool written = i == 8 || i == 12 || i == 0 || i == 4;
        if (!written) {
            EXPECT_EQ(vfpu_reg_bits(ctx, i), 0u) << i;
        }
    }
    float out[4] = {};
    read_vfpu_vector(ctx, out, 0x60, 4);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), bits(in[i]));

    float m[4][4] = {};
    // Each value names its origin: 10 * vector + lane, so 12 would be vector 1, lane 2.
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned j = 0; j < 3; ++j) m[v][j] = static_cast<float>(10 * v + j);
    write_vfpu_matrix(ctx, m, 0x28, 3);  // matrix 2 by rows
    EXPECT_EQ(ctx.vfpu[32 + 0 * 4 + 1], 10.0f);  // row 1, column 0 holds vector 1 lane 0
    EXPECT_EQ(ctx.vfpu[32 + 2 * 4 + 0], 2.0f);   // row 0, column 2 holds vector 0 lane 2
    float back[4][4] = {};
    // 0x08 differs from 0x28 only in bit 5, so the same nine elements are read with rows and
    // columns exchanged.
    read_vfpu_matrix(ctx, back, 0x08, 3);        // the same matrix by columns: the transpose
    EXPECT_EQ(back[0][1], 10.0f);
    EXPECT_EQ(back[2][0], 2.0f);
}

// Inputs and results are bit patterns of all four lanes, whatever n is, so a case can also state
// what happens to the lanes beyond n.
struct PrefixCase {
    const char* name;
    uint32_t prefix;
    unsigned n;
    Lanes in;
    Lanes expected;
};

// Lane i takes its swizzle from bits 2i and 2i + 1, abs from bit 8 + i, constant from bit 12 + i
// and negate from bit 16 + i. With the constant bit set, swizzle and abs together pick the
// constant: 0x11E4 has swizzle 0 and abs on lane 0, giving 3. Without it, a swizzle that points at
// or past n reads +0, and negate still applies to that zero.
TEST(VfpuSourcePrefix, LanesFollowSwizzleAbsConstantAndNegate) {
    const uint32_t nan_payload = 0xFFC00123;
    const PrefixCase cases[] = {
        {"constant 0", 0x10E4, 4, f4(5, 6, 7, 8), f4(0, 6, 7, 8)},
        {"abs selects the second half: 3", 0x11E4, 4, f4(5, 6, 7, 8), f4(3, 6, 7, 8)},
        {"constant and negate: -0", 0x110E4, 4, f4(5, 6, 7, 8), {kNegZero, bits(6), bits(7), bits(8)}},
        {"abs constant swizzle 1: 1/3", (0x21E4 & ~0x2000u) | 0x1000 | 0x1, 4, f4(5, 6, 7, 8),
         {0x3EAAAAAB, bits(6), bits(7), bits(8)}},
        {"negated 1/3", 0x111E5, 4, f4(5, 6, 7, 8), {0xBEAAAAAB, bits(6), bits(7), bits(8)}},
        {"pair lane 1 swizzle 3 reads +0", 0xEC, 2, f4(5, 6), f4(5, 0)},
        {"negated lane beyond the pair reads -0", 0x200EC, 2, f4(5, 6), {bits(5), kNegZero, 0, 0}},
        {"swizzle reverses a quad", 0x1B, 4, f4(1, 2, 3, 4), f4(4, 3, 2, 1)},
        {"triple swizzle 3 reads +0", 0xE7, 3, f4(1, 2, 3), f4(0, 2, 3)},
        {"abs keeps a NaN payload", 0x1E4, 4, {nan_payload, 0, 0, 0}, {nan_payload & 0x7FFFFFFF, 0, 0, 0}},
        {"negate flips a NaN's sign only", 0x100E4, 4, {kQuietNan, 0, 0, 0}, {kNegQuietNan, 0, 0, 0}},
        {"every lane constant 0", 0xF000, 4, f4(1, 2, 3, 4), f4(0, 0, 0, 0)},
        {"lanes at and beyond n untouched", 0xF0FF, 2, f4(1, 2, 9, 9), f4(0.5f, 0.5f, 9, 9)},
        {"identity leaves a signalling NaN", 0xE4, 4, {0x7F800001, 0, 0, 0}, {0x7F800001, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        float lanes[4];
        for (unsigned i = 0; i < 4; ++i) lanes[i] = flt(c.in[i]);
        vfpu_apply_prefix(c.prefix, lanes, c.n);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(bits(lanes[i]), c.expected[i]) << c.name << " lane " << i;
    }
}

TEST_F(VfpuTest, GatherUsesSourceOrTargetPrefixByWhich) {
    put(ctx, 0x00, 4, {1, 2, 3, 4});
    ctx.source_prefix() = 0x1B;        // reversed
    ctx.target_prefix() = 0x100E4;     // lane 0 negated
    float out[4];
    gather_vfpu_operand(ctx, out, 0x00, 4, 0);
    EXPECT_EQ(get(ctx, 0x00, 4), f4(1, 2, 3, 4));  // the registers are not changed
    EXPECT_EQ((Lanes{bits(out[0]), bits(out[1]), bits(out[2]), bits(out[3])}), f4(4, 3, 2, 1));
    gather_vfpu_operand(ctx, out, 0x00, 4, 1);
    EXPECT_EQ(out[0], -1.0f);
    gather_vfpu_operand(ctx, out, 0x00, 4, 2);     // which 2: no prefix
    EXPECT_EQ(out[0], 1.0f);
    // The quad gather before this left 3 and 4 in lanes 2 and 3, so the zeros checked below must
    // come from this call.
    gather_vfpu_operand(ctx, out, 0x00, 2, 1);     // lanes beyond n are zero-filled
    EXPECT_EQ(bits(out[2]), 0u);
    EXPECT_EQ(bits(out[3]), 0u);
}

TEST(VfpuPrefixedLane, EachCopyReadsOnlyItsOwnLanes) {
    const uint32_t prefix = 0x55;  // every lane reads lane 1
    // Lanes past the single, pair or triple hold nonzero values here, so a +0 result shows that
    // the size limit comes from the function and not from the data.
    const float lanes[4] = {1, 2, 3, 4};
    const VfpuLaneSource source{&prefix, lanes};
    EXPECT_EQ(bits(vfpu_prefixed_lane_single(source, 0)), 0u);
    // The size limits the lane read, not the lane asked for: lane 3 of a pair is valid here
    // because its swizzle points at lane 1.
    EXPECT_EQ(vfpu_prefixed_lane_pair(source, 3), 2.0f);
    const uint32_t last = 0xFF;   // every lane reads lane 3
    const VfpuLaneSource from_last{&last, lanes};
    EXPECT_EQ(bits(vfpu_prefixed_lane_triple(from_last, 0)), 0u);
    EXPECT_EQ(vfpu_prefixed_lane(from_last, 0), 4.0f);
    // Bit 15 makes lane 3 a constant and its swizzle bits, the top two of 0xA4, are 2. The
    // constant does not depend on the operand's size, so the zero in triple[3] is never used.
    const uint32_t constant = 0x80A4;  // lane 3 the constant 2 even for a triple
    const float triple[4] = {1, 2, 3, 0};
    EXPECT_EQ(vfpu_prefixed_lane_triple({&constant, triple}, 3), 2.0f);
}

// Mode 1 clamps to [0, 1] and mode 3 to [-1, 1]; modes 0 and 2 pass the value through. A NaN takes
// the lower bound in the clamping modes, and -0 becomes +0 in mode 1 but keeps its sign in mode 3.
TEST(VfpuSaturation, ModesClampWithNanAndSignedZero) {
    struct Case {
        unsigned mode;
        uint32_t in;
        uint32_t out;
    };
    const Case cases[] = {
        {1, bits(-0.5f), 0},          {1, bits(1.5f), bits(1.0f)},   {1, kQuietNan, 0},
        {1, kNegQuietNan, 0},         {1, kNegZero, 0},              {1, bits(0.25f), bits(0.25f)},
        {1, kPosInf, bits(1.0f)},     {1, kNegInf, 0},
        {3, bits(-1.5f), bits(-1.0f)}, {3, kQuietNan, bits(-1.0f)},  {3, kNegZero, kNegZero},
        {3, bits(7.0f), bits(1.0f)},  {3, bits(-0.75f), bits(-0.75f)},
        {0, kQuietNan, kQuietNan},    {2, bits(7.0f), bits(7.0f)},   {2, kNegZero, kNegZero},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(vfpu_saturate(flt(c.in), c.mode)), c.out) << "mode " << c.mode << " in " << std::hex << c.in;
}

TEST_F(VfpuTest, ResultWriteSaturatesMasksAndResetsPrefixes) {
    put(ctx, 0x00, 4, {9, 9, 9, 9});
    ctx.source_prefix() = 0x1B;
    ctx.target_prefix() = 0x55;
    // Saturation takes two bits per lane from bit 0 and the write mask one bit per lane from bit
    // 8. Of the lanes {5, 1.5, -2, 6}, the outer two keep the old 9 and the inner two clamp to 1
    // and -1.
    ctx.destination_prefix() = 0x900 | (1 << 2) | (3 << 4);  // lanes 0 and 3 masked; lane 1 [0,1]; lane 2 [-1,1]
    const float lanes[4] = {5, 1.5f, -2, 6};
    write_vfpu_result(ctx, lanes, 0x00, 4);
    EXPECT_EQ(get(ctx, 0x00, 4), f4(9, 1, -1, 9));
    expect_prefixes_reset(ctx);

    // A single result uses lane 0's settings and the single register's element.
    ctx.destination_prefix() = 0x1;
    const float one[4] = {-3, 0, 0, 0};
    write_vfpu_result(ctx, one, 0x25, 1);
    EXPECT_EQ(bits(ctx.vfpu[21]), 0u);

    // n = 0 writes nothing but still resets.
    ctx.source_prefix() = 0;
    ctx.destination_prefix() = 0xF00;
    write_vfpu_result(ctx, lanes, 0x00, 0);
    // The identity source prefix is 0xE4, not 0, so the 0 set above has to be replaced even when
    // no lane is written.
    expect_prefixes_reset(ctx);
}

// Dot products in both modes: {a, b, n, exact mode result, fused mode result}.
struct DotCase {
    const char* name;
    Lanes a, b;
    unsigned n;
    uint32_t exact, fused;
};

TEST(VfpuDot, ExactAndFusedModes) {
    const uint32_t tiny_product = bits(flt(1) * 1.0e30f);  // the smallest denormal times 1e30, rounded
    // In the first case the fused chain computes 2^24 + 1, which rounds back to 2^24, and the last
    // term cancels it to 0; the exact sum keeps the 1. In the second, 3 * 2^-25 is three quarters
    // of a unit in the last place of 1.0, so truncation drops it and rounding goes up to
    // 0x3F800001.
    const DotCase cases[] = {
        {"small term survives the exact sum", f4(16777216.0f, 1, -16777216.0f), f4(1, 1, 1), 3, bits(1.0f), 0},
        {"exact truncates, fused rounds", {bits(1.0f), bits(std::ldexp(3.0f, -25)), 0, 0}, f4(1, 1), 2, 0x3F800000,
         0x3F800001},
        {"a negative term aligned to the larger exponent", {bits(1.0f), bits(-std::ldexp(3.0f, -26)), 0, 0},
         f4(1, 1), 2, 0x3F7FFFFF, 0x3F7FFFFF},
        {"a term more than 42 exponents below is dropped", {bits(1.0f), bits(std::ldexp(1.0f, -60)), 0, 0}, f4(1, 1), 2,
         0x3F800000, 0x3F800000},
        {"denormal lanes contribute nothing", {1, 0, 0, 0}, f4(1.0e30f), 1, 0, tiny_product},
        {"infinity falls back to the rounded sum", {kPosInf, bits(1.0f), 0, 0}, f4(1, 1), 2, kPosInf, kPosInf},
        {"a negative result", f4(-1, 0), f4(1, 5), 2, bits(-1.0f), bits(-1.0f)},
        {"cancellation gives +0", f4(1, -1), f4(1, 1), 2, 0, 0},
        {"no lanes", f4(0), f4(0), 0, 0, 0},
        {"overflow to infinity", {0x7F000000, 0, 0, 0}, f4(4), 1, kPosInf, kPosInf},
        {"negative overflow", {0x7F000000, 0, 0, 0}, f4(-4), 1, kNegInf, kNegInf},
        {"exponent underflow gives zero in exact mode", f4(std::ldexp(1.0f, -100)), f4(std::ldexp(1.0f, -40)), 1, 0,
         bits(std::ldexp(1.0f, -140))},
        {"a prefixed lane beyond n takes part", f4(1, 2, 3, 2), f4(4, 5, 6, 1), 3, bits(34.0f), bits(34.0f)},
        {"pair with a rounded second product", f4(1, 1 + std::ldexp(1.0f, -12)), f4(-1, 1 + std::ldexp(1.0f, -12)), 2,
         bits(std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24)), bits(std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24))},
    };
    for (const auto& c : cases) {
        float a[4], b[4];
        // All four lanes are filled even for a small n, because vfpu_dot adds lane 3 of a triple:
        // 4 + 10 + 18 + 2 * 1 = 34 in the prefixed case.
        for (unsigned i = 0; i < 4; ++i) {
            a[i] = flt(c.a[i]);
            b[i] = flt(c.b[i]);
        }
        {
            ScopedDotMode mode(0);
            EXPECT_EQ(bits(vfpu_dot(a, b, c.n)), c.exact) << c.name << " (exact)";
        }
        {
            ScopedDotMode mode(1);
            EXPECT_EQ(bits(vfpu_dot(a, b, c.n)), c.fused) << c.name << " (fused)";
        }
    }
}

// The exact dot's rule written out lane by lane in integers: each 48-bit mantissa
// product shifted down by 21 plus its distance below the largest exponent sum,
// the signed sum normalised with truncation. The runtime's form takes its terms
// through doubles; the two must agree on every input.
uint32_t exact_dot_model(const float a[4], const float b[4], unsigned n) {
    // largest means nothing until any is set. Exponent sums can be as low as 1 + 1 - 127 = -125,
    // so starting the comparison from 0 would misalign small products.
    int32_t exponent[4] = {}, largest = 0;
    uint64_t product[4] = {};
    bool negative[4] = {}, live[4] = {}, any = false;
    for (unsigned j = 0; j < n; ++j) {
        const uint32_t x = bits(a[j]), y = bits(b[j]);
        const uint32_t ex = (x >> 23) & 0xFF, ey = (y >> 23) & 0xFF;
        // This must come before the zero test: infinity times zero has to reach the rounded sum
        // and become a NaN, not be skipped as an empty lane.
        if (ex == 255 || ey == 255) return bits(vfpu_dot_rounded_sum(a, b, n));
        // Zeros and denormals are left out before largest is updated, so they cannot shift the
        // other terms.
        if (ex == 0 || ey == 0) continue;
        live[j] = true;
        negative[j] = ((x ^ y) >> 31) != 0;
        exponent[j] = static_cast<int32_t>(ex + ey) - 127;
        // With the hidden bit restored each factor has 24 bits, so the product needs up to 48 and
        // the multiplication must be done in 64 bits.
        product[j] = static_cast<uint64_t>(0x800000 | (x & 0x7FFFFF)) * (0x800000 | (y & 0x7FFFFF));
        if (!any || exponent[j] > largest) largest = exponent[j];
        any = true;
    }
    int64_t sum = 0;
    for (unsigned j = 0; j < n; ++j) {
        // The limit keeps the shift below at 63 or less, where it is defined for 64 bits. It loses
        // nothing: a 48-bit product is already shifted to zero from a distance of 27.
        if (!live[j] || largest - exponent[j] > 42) continue;
        // The shift comes before the sign, so each term is truncated toward zero. Terms stay below
        // 2^27, leaving ample room for four of them.
        const int64_t term = static_cast<int64_t>(product[j] >> (largest - exponent[j] + 21));
        sum += negative[j] ? -term : term;
    }
    // Full cancellation gives +0, unlike the underflow below, which keeps the sign.
    if (sum == 0) return 0;
    const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
    const uint64_t mag = sum < 0 ? static_cast<uint64_t>(-sum) : static_cast<uint64_t>(sum);
    const int32_t z = std::countl_zero(mag);
    // For 1 * 1 the term is 2^46 >> 21 = 2^25, so z is 38 and the exponent 127 - 38 + 38 = 127.
    // The mantissa is then 2^25 >> 2 = 2^23, and masking off its hidden bit gives 0x3F800000.
    const int32_t biased = largest - z + 38;
    if (biased <= 0) return sign;
    if (biased >= 255) return sign | 0x7F800000;
    // Places the leading bit at bit 23; the right shift discards low bits without rounding.
    const uint64_t mantissa = z <= 39 ? mag >> (40 - z) : mag << (z - 40);
    return sign | (static_cast<uint32_t>(biased) << 23) | (static_cast<uint32_t>(mantissa) & 0x7FFFFF);
}

TEST(VfpuDot, ExactDotAgreesWithTheIntegerRuleOnRandomLanes) {
    // Exponents crowded near one another (so that terms align, cancel and carry), at both
    // ends of the range (overflow, underflow, denormals and zeros) and now and then 255.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // A xorshift generator with a fixed start, so a failing case recurs on each run. The state
    // must not be zero, or it would stay zero.
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state);
    };
    const auto lane = [&](uint32_t centre) {
        const uint32_t r = next();
        uint32_t e;
        switch (r % 16) {
        case 0: e = 0; break;
        case 1: e = 1 + r / 16 % 3; break;
        case 2: e = 252 + r / 16 % 3; break;
        case 3: e = r / 16 % 1000 == 0 ? 255 : r / 16 % 256; break;
        // The centre lies in 20 to 235 and the offset in -15 to 14, so the exponent stays in 5 to
        // 249 and this branch yields neither denormals nor infinities.
        default: e = centre + r / 16 % 30 - 15; break;
        }
        // One mantissa in five is zero, which makes powers of two and so more exact cancellations.
        const uint32_t mantissa = r % 5 == 0 ? 0 : next() & 0x7FFFFF;
        return flt(((next() & 1) << 31) | (e << 23) | mantissa);
    };
    for (unsigned i = 0; i < 400000; ++i) {
        const unsigned n = 1 + i % 4;
        // Lanes of one operand share a centre, which keeps the exponent sums of most products
        // close enough to overlap.
        const uint32_t centre = 20 + next() % 216, centre_b = 20 + next() % 216;
        float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        for (unsigned j = 0; j < n; ++j) {
            a[j] = lane(centre);
            b[j] = lane(centre_b);
        }
        const uint32_t want = exact_dot_model(a, b, n);
        const uint32_t got = bits(vfpu_dot_exact(a, b, n));
        if (got != want) {
            ADD_FAILURE() << "n=" << n << " a " << std::hex << bits(a[0]) << " " << bits(a[1]) << " " << bits(a[2])
                          << " " << bits(a[3]) << " b " << bits(b[0]) << " " << bits(b[1]) << " " << bits(b[2]) << " "
                          << bits(b[3]) << ": " << got << " for " << want;
            // Stops at the first mismatch, so a broken rule gives one report and not thousands.
            return;
        }
    }
}

TEST(VfpuDot, ExactDotOfNanIsNanAndModeIsReadEachTime) {
    const float a[4] = {flt(kQuietNan), 1, 0, 0};
    const float b[4] = {1, 1, 0, 0};
    EXPECT_TRUE(std::isnan(vfpu_dot_exact(a, b, 2)));
    // Any mode value but 1 is the exact product.
    const float c[4] = {1, std::ldexp(3.0f, -25), 0, 0};
    const float d[4] = {1, 1, 0, 0};
    ScopedDotMode two(2);
    EXPECT_EQ(bits(vfpu_dot(c, d, 2)), 0x3F800000u);
    // Sets the mode behind the guard, which still restores the value it saved on construction.
    AllegrexContext::vfpu_dot_mode() = 1;
    EXPECT_EQ(bits(vfpu_dot(c, d, 2)), 0x3F800001u);
}

TEST(VfpuDot, ModeFromTheGameSetting) {
    ScopedDotMode restore(0);
    const struct {
        const char* value;
        // Where a value should change the mode, before is the opposite of after, so a call that
        // did nothing would fail. Matching is exact: a different case or a trailing space selects
        // 0, while a null value leaves the mode alone.
        uint8_t before, after;
    } cases[] = {
        {"ppsspp", 0, 1}, {"exact", 1, 0}, {"PPSSPP", 1, 0}, {"ppsspp ", 1, 0}, {"0", 1, 0},
        {"", 1, 1},       {nullptr, 1, 1}, {"", 0, 0},
    };
    for (const auto& c : cases) {
        AllegrexContext::vfpu_dot_mode() = c.before;
        set_vfpu_dot_mode_from(c.value);
        EXPECT_EQ(AllegrexContext::vfpu_dot_mode(), c.after) << (c.value ? c.value : "(unset)");
    }
}

TEST(VfpuDot, RoundedSumRoundsEachProduct) {
    const float a[2] = {1, 1 + std::ldexp(1.0f, -12)};
    const float b[2] = {-1, 1 + std::ldexp(1.0f, -12)};
    // The second product is 1 + 2^-11 + 2^-24; its last term is a tie that rounds to even and is
    // lost, leaving 2^-11 after the -1. Both modes of vfpu_dot keep the 2^-24 for the same lanes.
    EXPECT_EQ(vfpu_dot_rounded_sum(a, b, 2), std::ldexp(1.0f, -11));
}

}  // namespace
