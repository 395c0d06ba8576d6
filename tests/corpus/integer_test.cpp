// Integer instructions of generated units, against the values the Allegrex
// gives: wrapping additions, the fixed division results (tested before the
// host divides, since x86-64's idiv traps on both), masked shift counts,
// rotations by 0, and single roundings in FPU arithmetic.

#include <gtest/gtest.h>

#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

struct IntegerCase {
    unsigned slot;
    uint32_t a0, a1;
    uint32_t v0, v1;  // HI and LO for the multiply and divide slots
};

class IntegerTest : public FixtureTest, public testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerTest, GivesTheAllegrexResult) {
    const IntegerCase& c = GetParam();
    ctx().gpr[2] = ctx().gpr[3] = 0xAAAAAAAA;
    call_slot(c.slot, c.a0, c.a1);
    EXPECT_EQ(ctx().gpr[2], c.v0) << "slot " << c.slot << " a0=" << corvane::hex32(c.a0) << " a1=" << corvane::hex32(c.a1);
    EXPECT_EQ(ctx().gpr[3], c.v1) << "slot " << c.slot << " a0=" << corvane::hex32(c.a0) << " a1=" << corvane::hex32(c.a1);
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_FALSE(rt().stopped()) << rt().stop_reason();
    EXPECT_EQ(ctx().gpr[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeTable, IntegerTest,
    testing::Values(
        // div: HI, LO. The overflowing quotient and every zero divisor.
        IntegerCase{SLOT_DIV, 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
        IntegerCase{SLOT_DIV, 7, 0, 7, 0xFFFFFFFF}, IntegerCase{SLOT_DIV, 0xFFFFFFF9, 0, 0xFFFFFFF9, 1},
        IntegerCase{SLOT_DIV, 0, 0, 0, 0xFFFFFFFF}, IntegerCase{SLOT_DIV, 0x80000000, 0, 0x80000000, 1},
        IntegerCase{SLOT_DIV, 0xFFFFFFF9, 2, 0xFFFFFFFF, 0xFFFFFFFD}, IntegerCase{SLOT_DIV, 7, 0xFFFFFFFE, 1, 0xFFFFFFFD},
        IntegerCase{SLOT_DIVU, 7, 0, 7, 0xFFFFFFFF}, IntegerCase{SLOT_DIVU, 0x80000005, 2, 1, 0x40000002},
        IntegerCase{SLOT_MULT, 0x80000000, 0x80000000, 0x40000000, 0},
        IntegerCase{SLOT_MULT, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF},
        IntegerCase{SLOT_MULTU, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 1},
        // addiu v0, a0, 1 and addiu v1, a0, -32768: wraps, never reports.
        IntegerCase{SLOT_ADDIU, 0x7FFFFFFF, 0, 0x80000000, 0x7FFF7FFF},
        // sltiu v0, a0, 0xFFFF (that is 0xFFFFFFFF) and slti v1, a0, -32768.
        IntegerCase{SLOT_SLTI, 0xFFFFFFFE, 0, 1, 0}, IntegerCase{SLOT_SLTI, 0xFFFFFFFF, 0, 0, 0},
        IntegerCase{SLOT_SLTI, 0, 0, 1, 0}, IntegerCase{SLOT_SLTI, 0xFFFF8000, 0, 1, 0},
        IntegerCase{SLOT_SLTI, 0x80000000, 0, 1, 1},
        // andi v0, a0, 0x8000 and ori v1, a0, 0xF983: zero-extended immediates.
        IntegerCase{SLOT_LOGIC_IMM, 0x4AA20000, 0, 0, 0x4AA2F983},
        IntegerCase{SLOT_LOGIC_IMM, 0xFFFFFFFF, 0, 0x8000, 0xFFFFFFFF},
        // sllv and srav take the count modulo 32.
        IntegerCase{SLOT_VAR_SHIFT, 1, 33, 2, 0}, IntegerCase{SLOT_VAR_SHIFT, 0x80000000, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        IntegerCase{SLOT_VAR_SHIFT, 0x40000000, 0xFFFFFFFF, 0, 0},
        // rotr by 1 and by 0; rotrv and srlv by 0, 32 and 36.
        IntegerCase{SLOT_ROTR, 1, 0, 0x80000000, 1},
        IntegerCase{SLOT_ROTRV_SRLV, 0x12345678, 0, 0x12345678, 0x12345678},
        IntegerCase{SLOT_ROTRV_SRLV, 0x12345678, 32, 0x12345678, 0x12345678},
        IntegerCase{SLOT_ROTRV_SRLV, 0x12345678, 36, 0x81234567, 0x01234567},
        IntegerCase{SLOT_MAXMIN, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF},
        IntegerCase{SLOT_SEB_SEH, 0x80, 0, 0xFFFFFF80, 0x80}, IntegerCase{SLOT_SEB_SEH, 0x8000, 0, 0, 0xFFFF8000},
        IntegerCase{SLOT_WSBW_XORI, 0xFF, 0, 0xFF000000, 0x80FF},
        IntegerCase{SLOT_WSBW_XORI, 0xFF00, 0, 0x00FF0000, 0x7F00},
        // movz v0, a0, a1 and movn v1, a0, a1: the one not taken leaves its register.
        IntegerCase{SLOT_MOVZ_MOVN, 0x1234, 5, 0xAAAAAAAA, 0x1234},
        IntegerCase{SLOT_MOVZ_MOVN, 0x1234, 0, 0x1234, 0xAAAAAAAA},
        // add and sub wrap like addu and subu; addi like addiu.
        IntegerCase{SLOT_ADD_SUB, 0x7FFFFFFF, 1, 0x80000000, 0x7FFFFFFE},
        IntegerCase{SLOT_ADD_SUB, 0x80000000, 1, 0x80000001, 0x7FFFFFFF},
        IntegerCase{SLOT_ADDI_SRA, 0x7FFFFFFF, 0, 0x80000000, 0},
        // mul.s then sub.s round twice: a fused multiply-subtract would give 0x33800000.
        IntegerCase{SLOT_FPU_NO_FMA, 0x3F800800, 0x3F801000, 0x00000000, 0x3F801000}));

TEST_F(FixtureTest, DestinationR0WritesNothingAndSourcesAreReadFirst) {
    // addu r0, a0, a1 then addu a2, a2, a2.
    call_slot(SLOT_R0_DOUBLE, 5, 6, 21);
    EXPECT_EQ(ctx().gpr[0], 0u);
    EXPECT_EQ(ctx().gpr[6], 42u);
}

// The multiplication chain's registers after its words from `word` on, one by one.
struct ChainState {
    uint32_t v0, v1, a0, a1, a2, a3;
};
ChainState run_chain(ChainState s, unsigned word) {
    for (;; ++word) {
        switch (word) {
        case 0: s.v0 = s.a0 << 8; break;
        case 1: s.v0 -= s.a2; break;
        case 2: s.a3 = 0 - s.a0; break;
        case 3: s.v0 += s.a0; break;
        case 4: s.v0 <<= 7; break;
        case 5: s.v0 += s.a0; break;
        case 6: s.v1 = s.v0 << 5; break;
        case 7: s.v0 += s.v1; break;
        case 8: s.v0 -= s.a0; break;
        case 9: s.v0 += 12345; break;
        case 10: s.a2 = 0x12340000; break;
        case 11: s.a2 -= 1; break;
        case 12: {
            const bool taken = s.a1 != 0;
            s.a1 -= 1;
            word = taken ? 2 : 13;  // to word 3, or past the delay slot to the return
            break;
        }
        default: return s;
        }
    }
}

TEST_F(FixtureTest, MultiplicationChainEndsAsItsWordsOneByOne) {
    // From the slot's entry (its words run as sums) and from its sixth word, which no
    // label marks: entered there, the words before the loop's label run one by one.
    for (const uint32_t a0 : {0x12345678u, 0xFFFFFFFFu, 0x80000000u, 0u}) {
        for (const uint32_t passes : {0u, 1u, 3u}) {
            for (const unsigned word : {0u, 5u}) {
                const ChainState start{0x11111111, 0x22222222, a0, passes, 0x33333333, 0x44444444};
                ctx().gpr[2] = start.v0;
                ctx().gpr[3] = start.v1;
                ctx().gpr[4] = start.a0;
                ctx().gpr[5] = start.a1;
                ctx().gpr[6] = start.a2;
                ctx().gpr[7] = start.a3;
                ctx().gpr[31] = kReturn;
                call_thunk(1, slot_address(SLOT_MUL_CHAIN) + 4 * word);
                const ChainState want = run_chain(start, word);
                const std::string where = "a0=" + corvane::hex32(a0) + " passes=" + std::to_string(passes) +
                                          " word=" + std::to_string(word);
                EXPECT_EQ(ctx().gpr[2], want.v0) << where;
                EXPECT_EQ(ctx().gpr[3], want.v1) << where;
                EXPECT_EQ(ctx().gpr[5], want.a1) << where;
                EXPECT_EQ(ctx().gpr[6], want.a2) << where;
                EXPECT_EQ(ctx().gpr[7], want.a3) << where;
                EXPECT_EQ(ctx().pc, kReturn) << where;
            }
        }
    }
    EXPECT_FALSE(rt().stopped()) << rt().stop_reason();
    // One pass from the entry is the multiplication it stands for.
    call_slot(SLOT_MUL_CHAIN, 7, 0);
    EXPECT_EQ(ctx().gpr[2], 7u * 1085600u + 12345u);
}

}  // namespace
