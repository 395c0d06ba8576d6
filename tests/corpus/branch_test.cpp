// Branches of generated units: operands read before the delay slot, likely
// forms that skip it when not taken, delay-slot words entered on their own,
// branches at the ends of units, and loops that stay in their unit without
// calling the runtime.

#include <gtest/gtest.h>

#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

using BranchTest = FixtureTest;

TEST_F(BranchTest, DelaySlotThatWritesAnOperandDoesNotChangeTheDecision) {
    // beq a0, a1 with move a1, a0 in the delay slot.
    call_slot(SLOT_BEQ_DELAY_WRITES, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(ctx().gpr[2], 1u);
    call_slot(SLOT_BEQ_DELAY_WRITES, 5, 0xFFFFFFFF);
    EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_EQ(ctx().gpr[5], 5u);
    // beqz a0 with lui a0, 0x3C88 in the delay slot: a0 is loaded on both outcomes.
    call_slot(SLOT_BEQZ_DELAY_LUI, 0);
    EXPECT_EQ(ctx().gpr[2], 1u);
    EXPECT_EQ(ctx().gpr[4], 0x3C880000u);
    call_slot(SLOT_BEQZ_DELAY_LUI, 7);
    EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_EQ(ctx().gpr[4], 0x3C880000u);
}

TEST_F(BranchTest, DelaySlotWordEnteredOnItsOwnRunsAndFallsThrough) {
    ctx().gpr[4] = 0;
    enter(slot_address(SLOT_BEQZ_DELAY_LUI) + 4);
    EXPECT_EQ(ctx().gpr[4], 0x3C880000u);
    EXPECT_EQ(ctx().gpr[2], 2u);
    // Also the delay slot of a likely branch: bnezl a2 with a0 = a2 + 0x50.
    ctx().gpr[6] = 0;
    enter(slot_address(SLOT_BNEZL) + 4);
    EXPECT_EQ(ctx().gpr[4], 0x50u);
    EXPECT_EQ(ctx().gpr[2], 2u);
}

TEST_F(BranchTest, LikelyBranchRunsItsDelaySlotOnlyWhenTaken) {
    call_slot(SLOT_BNEZL, 0x1111, 0, 0);
    EXPECT_EQ(ctx().gpr[4], 0x1111u);
    EXPECT_EQ(ctx().gpr[2], 2u);
    call_slot(SLOT_BNEZL, 0x1111, 0, 0x08A00000);
    EXPECT_EQ(ctx().gpr[4], 0x08A00050u);
    EXPECT_EQ(ctx().gpr[2], 1u);

    // bgtzl a0 with sb zero, 0xA0(s0): not taken, the store is not even tried.
    ctx().gpr[16] = 0x0A000000;  // outside RAM: the store would fail
    ctx().gpr[4] = 0;
    enter(slot_address(SLOT_BGTZL_STORE), spy_view());
    EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_TRUE(slow_calls().empty());
    ctx().gpr[16] = 0x08800000;
    rt().memory.store8(0x088000A0, 0xEE);
    ctx().gpr[4] = 3;
    enter(slot_address(SLOT_BGTZL_STORE), spy_view());
    EXPECT_EQ(ctx().gpr[2], 1u);
    EXPECT_EQ(rt().memory.load8(0x088000A0), 0);
}

TEST_F(BranchTest, SignBranchesCompareSigned) {
    // v0 gets bit 0, 1, 2, 3 when blez, bgtz, bltz, bgez is not taken.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x00000000, 0x2 | 0x4}, {0x7FFFFFFF, 0x1 | 0x4}, {0x80000000, 0x2 | 0x8}, {0xFFFFFFFF, 0x2 | 0x8}};
    for (const auto& [value, bits] : cases) {
        call_slot(SLOT_SIGN_BRANCHES, value);
        EXPECT_EQ(ctx().gpr[2], bits) << corvane::hex32(value);
    }
}

TEST_F(BranchTest, BranchesAtTheEndOfAUnitLeaveThroughTheNextUnit) {
    // Without chaining every transfer out of a unit ends it with ctx.pc on the target.
    rt().chain_depth_limit = 0;
    // beqz v0 in unit 1's second-to-last word; its delay slot (lui a0, 0x08B1) is the last word.
    for (const uint32_t v0 : {0u, 1u}) {
        ctx().gpr[2] = v0;
        ctx().gpr[4] = 0;
        enter(FIX_UNIT1_BEQZ);
        EXPECT_EQ(ctx().gpr[4], 0x08B10000u);
        EXPECT_EQ(ctx().pc, v0 == 0 ? FIX_UNIT2_TAKEN : FIX_UNIT2_NOT_TAKEN);
    }
    // blezl s0 in unit 2's last word: its delay slot (subu s3, s1, s4) is unit 3's first word.
    ctx().gpr[17] = 10;
    ctx().gpr[20] = 3;
    ctx().gpr[16] = 0;
    ctx().gpr[19] = 0x5555;
    enter(FIX_UNIT2_BLEZL);
    EXPECT_EQ(ctx().gpr[19], 7u);
    EXPECT_EQ(ctx().pc, FIX_UNIT3_TAKEN);
    ctx().gpr[16] = 1;
    ctx().gpr[19] = 0x5555;
    enter(FIX_UNIT2_BLEZL);
    EXPECT_EQ(ctx().gpr[19], 0x5555u);
    EXPECT_EQ(ctx().pc, FIX_UNIT3_NOT_TAKEN);
    // jal in unit 3's last word: its delay slot (addiu a3, a3, 5) runs before the call.
    ctx().gpr[7] = 1;
    enter(FIX_UNIT3_JAL);
    EXPECT_EQ(ctx().gpr[7], 6u);
    EXPECT_EQ(ctx().gpr[31], FIX_UNIT4 + 4u);
    EXPECT_EQ(ctx().pc, FIX_UNIT1);
}

// A host API table whose every slot only notes that it was called.
std::vector<int> g_slots_called;
corvane::CorpusHostApi spy_api() {
    corvane::CorpusHostApi api{};
    api.version = corvane::kCorpusAbiVersion;
    api.chained_call = [](corvane::CorpusRuntime&, corvane::AllegrexContext&, corvane::AotFastView*) {
        g_slots_called.push_back(1);
        return false;
    };
    api.chained_unit = [](corvane::CorpusRuntime&, corvane::AllegrexContext&, uint32_t, corvane::AotFastView*) {
        g_slots_called.push_back(2);
        return false;
    };
    api.starvation_check = [](corvane::CorpusRuntime&, corvane::AllegrexContext&) {
        g_slots_called.push_back(3);
        return false;
    };
    api.unsupported = [](corvane::CorpusRuntime&, uint32_t, uint32_t, const char*) { g_slots_called.push_back(4); };
    api.stopped = [](const corvane::CorpusRuntime&) {
        g_slots_called.push_back(6);
        return false;
    };
    return api;
}

TEST_F(BranchTest, LoopWithinAUnitCallsNothingAndCountsNothing) {
    const corvane::CorpusHostApi api = spy_api();
    corvane::CorpusRuntime spy = rt();
    spy.api = &api;
    spy.dispatch_work = 19999;
    g_slots_called.clear();
    ctx().gpr[4] = 100000;
    ctx().gpr[31] = kReturn;
    ctx().pc = 0x1234;
    corvane::AotFastView view = rt().view;
    fx::recomp_unit_0001_entry(spy, ctx(), block_of(slot_address(SLOT_COUNT_LOOP)), view);
    EXPECT_EQ(ctx().gpr[2], 100000u);
    EXPECT_TRUE(g_slots_called.empty());
    EXPECT_EQ(spy.dispatch_work, 19999u);
    EXPECT_EQ(ctx().pc, kReturn);
}

TEST_F(BranchTest, RegisterTargetsAreReadBeforeTheDelaySlot) {
    // jalr a1 with addu a1, a0, a2 in its delay slot: control goes to the old a1.
    ctx().gpr[4] = 0x100;
    ctx().gpr[5] = 0x09000000;
    ctx().gpr[6] = 0x20;
    enter(slot_address(SLOT_JALR_A1));
    EXPECT_EQ(ctx().pc, 0x09000000u);
    EXPECT_EQ(ctx().gpr[31], slot_address(SLOT_JALR_A1) + 8);
    EXPECT_EQ(ctx().gpr[5], 0x120u);
    // jr ra with move ra, a0 in its delay slot: control goes to the old ra.
    ctx().gpr[4] = 0x09100000;
    enter(slot_address(SLOT_JR_RA_DELAY_WRITES_RA));
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_EQ(ctx().gpr[31], 0x09100000u);
}

}  // namespace
