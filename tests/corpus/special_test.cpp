// Guest breaks, the instructions handed to the runtime, and the words the
// translator leaves to a report.

#include <gtest/gtest.h>

#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

using SpecialTest = FixtureTest;

std::string break_reason(uint32_t word, uint32_t address) {
    return "Unsupported Allegrex instruction " + corvane::hex32(word) + " at " + corvane::hex32(address) +
           ": guest break trap";
}

TEST_F(SpecialTest, BreakStopsTheRunAtItsOwnAddress) {
    const uint32_t slot = slot_address(SLOT_BREAK7);
    ctx().gpr[2] = ctx().gpr[3] = 0;
    rt().run(slot, 100);
    EXPECT_EQ(rt().stop_reason(), break_reason(0x000001CD, slot + 4));
    EXPECT_EQ(ctx().gpr[2], 1u);  // the instruction before the break ran
    EXPECT_EQ(ctx().gpr[3], 0u);  // the one after it did not
    EXPECT_EQ(ctx().pc, slot + 4);

    rt().run(slot_address(SLOT_BREAK0), 100);
    EXPECT_EQ(rt().stop_reason(), break_reason(0x0000000D, slot_address(SLOT_BREAK0)));
}

// The break writes ctx.pc before it reports: a direct call enters with ctx.pc
// still on its caller's return address, and a return check must not mistake
// the stopped callee for one that returned.
TEST_F(SpecialTest, BreakLeavesThePcOnTheBreakNotOnTheCallersReturnAddress) {
    ctx().pc = FIX_BREAK_LOOP + 0x10;  // where the breaker's caller resumes
    ctx().gpr[11] = 0;
    enter(FIX_BREAKER);
    EXPECT_EQ(ctx().pc, FIX_BREAKER_BREAK);
    EXPECT_TRUE(rt().stopped());

    // A loop calling a breaking function in another unit stops at the first call.
    ctx().gpr[11] = 0;
    ctx().gpr[31] = kExitStub;
    rt().run(FIX_BREAK_LOOP, 1000);
    EXPECT_EQ(rt().stop_reason(), break_reason(0x000001CD, FIX_BREAKER_BREAK));
    EXPECT_EQ(ctx().gpr[11], 1u);
    EXPECT_EQ(ctx().pc, FIX_BREAKER_BREAK);
}

unsigned g_reports = 0;

TEST_F(SpecialTest, HookThatTakesTheBreakRunsTheAddressAgain) {
    g_reports = 0;
    corvane::set_runtime_unsupported_hook([](corvane::Runtime&, corvane::AllegrexContext& ctx, uint32_t pc, uint32_t word) {
        EXPECT_EQ(pc, FIX_BREAKER_BREAK);
        EXPECT_EQ(word, 0x000001CDu);
        return ++g_reports < 3;
    });
    ctx().gpr[11] = 0;
    rt().run(FIX_BREAKER, 1000);
    EXPECT_EQ(g_reports, 3u);
    EXPECT_EQ(ctx().gpr[11], 1u);  // each later dispatch starts at the break itself
    EXPECT_EQ(rt().stop_reason(), break_reason(0x000001CD, FIX_BREAKER_BREAK));
}

TEST_F(SpecialTest, ExtraInstructionsRunInTheRuntime) {
    // ll v0, 0(a0) and sc a1, 4(a0): sc always succeeds and sets a1 to 1.
    rt().memory.store32(0x08800000, 0x11223344);
    testing::internal::CaptureStderr();
    call_slot(SLOT_LL_SC, 0x08800000, 0x55);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx().gpr[2], 0x11223344u);
    EXPECT_EQ(rt().memory.load32(0x08800004), 0x55u);
    EXPECT_EQ(ctx().gpr[5], 1u);
    EXPECT_EQ(ctx().pc, kReturn);

    // The first-use notice is printed once per process.
    testing::internal::CaptureStderr();
    call_slot(SLOT_LL_SC, 0x08800000, 0x66);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("first use of ll"), std::string::npos);
}

TEST_F(SpecialTest, UntranslatedWordsStopTheRunWithTheirName) {
    const uint32_t syscall = slot_address(SLOT_SYSCALL);
    rt().run(syscall, 100);
    EXPECT_EQ(rt().stop_reason(),
              "Unsupported Allegrex instruction 0x0008040C at " + corvane::hex32(syscall) + ": syscall not translated");
    EXPECT_EQ(ctx().pc, syscall);

    // A branch in a delay slot is refused as the interpreter refuses it.
    const uint32_t branch = slot_address(SLOT_BRANCH_IN_DELAY);
    rt().run(branch, 100);
    EXPECT_EQ(rt().stop_reason(), "Unsupported Allegrex instruction 0x10000001 at " + corvane::hex32(branch + 4) +
                                      ": control flow in delay slot");
    EXPECT_EQ(ctx().pc, branch + 4);
}

}  // namespace
