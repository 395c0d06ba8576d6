/*
 * Runs the Allegrex interpreter against guest code and checks what it leaves behind. Cases on the
 * fixture mostly follow one path: words are stored into guest RAM, the interpreter is entered at a
 * chosen PC with an instruction budget, and then the return code, PC, registers, stop reason and
 * statistics are compared with literal values. The extra instructions are also executed one word
 * at a time, without fetching from RAM, and the last cases load a whole guest ELF and compare its
 * result words with host arithmetic. Configuration and statistics outlive a single case, so the
 * fixture resets or restores them around each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/extra_instructions.h"
#include "runtime/interpreter.h"
#include "runtime/interpreter_state.h"
#include "runtime/runtime.h"
#include "runtime_fixture.h"
#include "tests/guest/interp_ops/ops_c.h"

namespace {

using namespace corvane;

// Several expected messages spell out addresses derived from this one, such as 0x08900004 for
// kCode + 4, so moving it means editing those strings as well.
constexpr uint32_t kCode = 0x08900000;

// Instruction words used by the hand-placed cases.
constexpr uint32_t kNop = 0x00000000;
// The uint16_t conversion keeps a negative immediate from sign-extending over the opcode and
// register fields: addiu(11, 11, -1) gives 0x256BFFFF.
uint32_t addiu(uint32_t rt, uint32_t rs, int16_t imm) { return 0x24000000 | rs << 21 | rt << 16 | uint16_t(imm); }
uint32_t addi(uint32_t rt, uint32_t rs, int16_t imm) { return 0x20000000 | rs << 21 | rt << 16 | uint16_t(imm); }
// The shift-amount field stays 0. For example special(32, 0, 8, 8) is 0x01000000 | 0x00080000 |
// 0x20 = 0x01080020, the word quoted in the overflow message further down.
uint32_t special(uint32_t fn, uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | fn; }
// The offset counts words from the delay slot, not from the branch: the target is the branch
// address + 4 + 4 * words, so 3 words lands 16 bytes past the branch.
uint32_t branch(uint32_t op, uint32_t rs, uint32_t rt, int16_t words) { return op << 26 | rs << 21 | rt << 16 | uint16_t(words); }
// Here the rt field selects the operation instead of naming a register; 16 makes it bltzal.
uint32_t regimm(uint32_t rt, uint32_t rs, int16_t words) { return 0x04000000 | rs << 21 | rt << 16 | uint16_t(words); }
uint32_t jalr(uint32_t rd, uint32_t rs) { return special(9, rd, rs, 0); }
uint32_t jr(uint32_t rs) { return special(8, 0, rs, 0); }
constexpr uint32_t kSyscall = 0x0000000C;

// An empty body is enough because the cases using it call the interpreter directly: only the
// registration at an address matters, and the interpreter returns there without calling the
// function.
void do_nothing(CorpusRuntime&, AllegrexContext&) {}
// The downcast requires that the object passed in really is a Runtime. run_program compares the
// stop reason with this exact text to tell a normal exit from any other end.
void stop_as_exited(CorpusRuntime& rt, AllegrexContext&) { static_cast<Runtime&>(rt).stop("guest exited"); }

// The hook is a plain function that cannot capture anything, so its answer is passed through this
// global. SetUp puts it back to false for each case.
bool g_hook_answer = false;
bool unsupported_hook(Runtime&, AllegrexContext&, uint32_t, uint32_t) { return g_hook_answer; }

class InterpreterTest : public corvane_test::RuntimeTest {
protected:
    // Statistics are cleared so that the exact counts below start from zero. The configuration is
    // copied here because cases edit the shared object in place.
    void SetUp() override {
        RuntimeTest::SetUp();
        install_interpreter_services();
        reset_interpreter_stats();
        saved_config_ = interpreter_state().config;
        g_hook_answer = false;
    }
    // Undoes direct edits to the configuration, such as verbose output or watch addresses, which
    // would otherwise change what later cases print.
    void TearDown() override {
        interpreter_state().config = saved_config_;
        RuntimeTest::TearDown();
    }

    // Writes consecutive words through the memory object's own store. That matters for the
    // rewriting cases: one of them deliberately bypasses this route with a raw memcpy.
    void place(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t word : words) {
            rt().memory.store32(address, word);
            address += 4;
        }
    }
    // Registers and statistics carry over from one call to the next within a case. Calls that
    // leave the budget at 0 are those expected to end by stopping or by handing back.
    uint32_t run_at(uint32_t pc, uint64_t budget = 0) {
        ctx().pc = pc;
        return interpret_allegrex(rt(), ctx(), budget);
    }

    InterpreterConfig saved_config_;
};

TEST_F(InterpreterTest, UnmappedStartDoesNothing) {
    // The three addresses are null, the first byte after RAM, and a misaligned one whose four
    // bytes would straddle the end of RAM at 0x0A000000.
    for (const uint32_t pc : {0x00000000u, 0x0A000000u, 0x09FFFFFEu}) {
        EXPECT_EQ(run_at(pc), kInterpretUnmappedStart);
        EXPECT_EQ(ctx().pc, pc);
    }
    // A refused start is not counted as an entry and does not stop the runtime, unlike reaching an
    // unmapped address after at least one instruction has run.
    EXPECT_EQ(interpreter_stats().entries, 0u);
    EXPECT_EQ(interpreter_stats().instructions, 0u);
    EXPECT_FALSE(rt().stopped());
}

TEST_F(InterpreterTest, BudgetEndsTheCallAtTheNextInstruction) {
    place(kCode, {addiu(8, 0, 1), addiu(8, 8, 1), addiu(8, 8, 1)});
    EXPECT_EQ(run_at(kCode, 1), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 4);
    EXPECT_EQ(ctx().gpr[8], 1u);
    // Resuming from the saved PC needs no other state: two more additions take the register from 1
    // to 3.
    EXPECT_EQ(run_at(ctx().pc, 2), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 12);
    EXPECT_EQ(ctx().gpr[8], 3u);

    // A branch with its delay slot is one step of two instructions, even with budget 1.
    place(kCode + 0x100, {branch(4, 0, 0, 3), addiu(9, 0, 7)});
    // beq of register 0 with itself is taken whatever the registers hold. Ending between branch
    // and slot would lose the pending target, since the PC alone cannot express it.
    EXPECT_EQ(run_at(kCode + 0x100, 1), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 0x100 + 16);
    EXPECT_EQ(ctx().gpr[9], 7u);
    // The sum over three calls: 1 + 2 for the additions, then 2 for the branch with its slot,
    // although that last budget was 1.
    EXPECT_EQ(interpreter_stats().instructions, 5u);
    // A budget passed to a call leaves the configured default untouched.
    EXPECT_EQ(interpreter_instruction_budget(), kDefaultInterpreterBudget);
}

TEST_F(InterpreterTest, HandsBackAtATranslatedFunctionButNotAtTheStart) {
    place(kCode, {addiu(8, 0, 1), addiu(8, 8, 1), addiu(8, 8, 1)});
    rt().register_function(kCode + 4, do_nothing, "test_function");
    // Only the first word runs; the interpreter checks for a registered function before it goes on
    // to the next PC.
    EXPECT_EQ(run_at(kCode), kInterpretHandedBack);
    EXPECT_EQ(ctx().pc, kCode + 4);
    EXPECT_EQ(interpreter_stats().instructions, 1u);

    // Starting on the translated function's own address still runs it.
    EXPECT_EQ(run_at(kCode + 4, 1), kInterpretBudgetSpent);
    // The first run left 1 in the register and this one executed only the addition at kCode + 4,
    // giving 2.
    EXPECT_EQ(ctx().gpr[8], 2u);
    // With budget 1 a translated function at the next PC wins over the budget.
    rt().register_function(kCode + 8, do_nothing, "test_function_2");
    // Both reasons to end apply after this one instruction. Reporting the handover tells the
    // caller that translated code is available at the PC.
    EXPECT_EQ(run_at(kCode + 4, 1), kInterpretHandedBack);
    EXPECT_EQ(ctx().pc, kCode + 8);
}

TEST_F(InterpreterTest, KeptBlocksSeeRewrittenCodeAndCodeRegisteredLater) {
    // Three additions followed by a taken branch and its slot, so a budget of 5 covers the code
    // exactly once. The branch sits at +12, and its target is +12 + 4 + 3 * 4 = +28.
    place(kCode, {addiu(8, 0, 1), addiu(8, 8, 1), addiu(8, 8, 1), branch(4, 0, 0, 3), addiu(9, 0, 7)});
    EXPECT_EQ(run_at(kCode, 5), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().gpr[8], 3u);
    EXPECT_EQ(ctx().gpr[9], 7u);
    EXPECT_EQ(ctx().pc, kCode + 16 + 12);
    // The guest rewrites the second word and the delay slot: the next entry decodes them afresh.
    place(kCode + 4, {addiu(8, 8, 40)});
    place(kCode + 16, {addiu(9, 0, 9)});
    EXPECT_EQ(run_at(kCode, 5), kInterpretBudgetSpent);
    // 1 + 40 + 1 = 42; a block kept from the first run would give 3 again.
    EXPECT_EQ(ctx().gpr[8], 42u);
    EXPECT_EQ(ctx().gpr[9], 9u);
    // Translated code registered after the block was kept still takes over at its word.
    rt().register_function(kCode + 8, do_nothing, "test_function");
    EXPECT_EQ(run_at(kCode), kInterpretHandedBack);
    EXPECT_EQ(ctx().pc, kCode + 8);
    // The run ended before the third addition: 1 + 40 = 41.
    EXPECT_EQ(ctx().gpr[8], 41u);
    // And at the branch itself, after the straight-line part.
    rt().unregister_functions(kCode + 8, kCode + 12);
    rt().register_function(kCode + 12, do_nothing, "test_function");
    EXPECT_EQ(run_at(kCode), kInterpretHandedBack);
    EXPECT_EQ(ctx().pc, kCode + 12);
    EXPECT_EQ(ctx().gpr[8], 42u);
}

TEST_F(InterpreterTest, CodeRewrittenWithinOneCallIsSeenAtTheNextEntry) {
    // A loop of two rounds at the start of a granule of write generations whose second round
    // must run the word that the first one stored over its own first instruction.
    constexpr uint32_t kLoop = kCode + 0x400;
    // The two words differ only in the immediate, 0x25290001 against 0x25290064, so replacing just
    // the low byte or the low half is enough to turn one into the other.
    const uint32_t add_one = addiu(9, 9, 1), add_hundred = addiu(9, 9, 100);
    const auto store = [](uint32_t op, uint32_t rt, uint32_t rs) { return op << 26 | rs << 21 | rt << 16; };
    struct Case {
        const char* name;
        uint32_t store_word;  // stores t2 at t0
        uint32_t address;
        uint32_t value;
    };
    // Memory is little-endian, which is why sb and sh can store just 100 over the immediate. swl
    // addresses the last byte of the word to write all four, swr the first. The last case starts
    // two bytes early: 0xBEEF lands before the loop and the upper half, 100, on the immediate, so
    // a check of only the store's starting granule would miss it.
    const Case cases[] = {
        {"sw", store(0x2B, 10, 8), kLoop, add_hundred},
        {"sh", store(0x29, 10, 8), kLoop, 100},
        {"sb", store(0x28, 10, 8), kLoop, 100},
        {"swr", store(0x2E, 10, 8), kLoop, add_hundred},
        {"swl", store(0x2A, 10, 8), kLoop + 3, add_hundred},
        {"sw across the granule's start", store(0x2B, 10, 8), kLoop - 2, 100u << 16 | 0xBEEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Placing the code again restores the first word that the previous case overwrote. The bne
        // at +12 goes back 4 words from its slot at +16, which is the loop's start.
        place(kLoop, {add_one, c.store_word, addiu(11, 11, -1), branch(5, 11, 0, -4), kNop});
        ctx().gpr[8] = c.address;
        ctx().gpr[9] = 0;
        ctx().gpr[10] = c.value;
        ctx().gpr[11] = 2;
        // Two rounds of five instructions use up the budget exactly, and the final bne falls
        // through to +20.
        EXPECT_EQ(run_at(kLoop, 10), kInterpretBudgetSpent);
        EXPECT_EQ(ctx().pc, kLoop + 20);
        // 1 from the first round plus 100 from the second; running the stale word again would give
        // 2.
        EXPECT_EQ(ctx().gpr[9], 101u);
    }

    // Bytes written behind guest memory's back, as translated code's own stores are, between
    // two calls: the next call compares its blocks with RAM again.
    place(kLoop, {add_one, kNop, addiu(11, 11, -1), branch(5, 11, 0, -4), kNop});
    ctx().gpr[9] = 0;
    ctx().gpr[11] = 1;
    EXPECT_EQ(run_at(kLoop, 5), kInterpretBudgetSpent);
    // The byte array begins at the start of guest RAM, hence the subtraction. Writing here
    // directly does not go through store32.
    std::memcpy(rt().memory.bytes().data() + (kLoop - GuestMemory::kRamStart), &add_hundred, 4);
    ctx().gpr[11] = 1;
    EXPECT_EQ(run_at(kLoop, 5), kInterpretBudgetSpent);
    // The register is not cleared between the two calls, so 1 + 100 shows that the second call ran
    // the new word.
    EXPECT_EQ(ctx().gpr[9], 101u);
}

TEST_F(InterpreterTest, ALinkToABlockRebuiltForAnotherEntryIsNotFollowed) {
    // A loop of three blocks, the second and third of which share a cache slot (4096 words
    // apart): when the first block's link is next followed, the slot holds the third.
    constexpr uint32_t kTarget = kCode + 0x100, kRival = kTarget + 0x4000;
    // The J format holds bits 27 to 2 of the target. For kCode, 0x08900000 >> 2 is 0x02240000, and
    // with the opcode the word is 0x0A240000.
    const auto jump = [](uint32_t to) { return 0x08000000 | ((to & 0x0FFFFFFF) >> 2); };
    place(kCode, {addiu(8, 8, 1), jump(kTarget), kNop});
    place(kTarget, {addiu(9, 9, 1), jump(kRival), kNop});
    place(kRival, {addiu(10, 10, 1), jump(kCode), kNop});
    // Each block is three instructions including the slot, so 15 make five blocks: first, second,
    // third, first, second. The sixth would be the third block, hence the final PC.
    EXPECT_EQ(run_at(kCode, 15), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kRival);
    EXPECT_EQ(ctx().gpr[8], 2u);
    // If the first block's old link were followed on the second round, the third block would run
    // in place of the second, leaving 1 here and 2 in the next register.
    EXPECT_EQ(ctx().gpr[9], 2u);
    EXPECT_EQ(ctx().gpr[10], 1u);
}

TEST_F(InterpreterTest, EntryProfileAnnouncementAndReport) {
    place(kCode, {addiu(8, 0, 1), addiu(8, 8, 1), addiu(8, 8, 1)});
    place(kCode + 0x40, {addiu(8, 0, 1)});
    testing::internal::CaptureStderr();
    run_at(kCode, 2);
    run_at(kCode, 3);
    run_at(kCode + 0x40, 1);
    const std::string announced = testing::internal::GetCapturedStderr();
    // Three entries at two addresses print a single line: without verbose output only the first
    // start is announced.
    EXPECT_EQ(announced, "[interpreter] no recompiled function at 0x08900000; interpreting guest code instead\n");

    const InterpreterStats stats = interpreter_stats();
    EXPECT_EQ(stats.instructions, 6u);
    EXPECT_EQ(stats.entries, 3u);
    EXPECT_EQ(stats.unique_addresses, 2u);
    const auto profile = interpreter_entry_profile();
    ASSERT_EQ(profile.size(), 2u);
    EXPECT_EQ(profile[0].pc, kCode);
    // Counts are summed per start address: 2 + 3 from the two entries here, which puts this row
    // ahead of the other one with 1.
    EXPECT_EQ(profile[0].instructions, 5u);

    testing::internal::CaptureStderr();
    // The argument limits the rows, not the totals: the header still counts both addresses while
    // only the busiest is listed.
    report_interpreter_stats(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[interpreter] instructions=6 entries=3 unique_addresses=2\n"
              "[interpreter] 0x08900000 instructions=5\n");

    reset_interpreter_stats();
    testing::internal::CaptureStderr();
    report_interpreter_stats(20);
    // With no entries since the reset, not even the header is printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Verbose: one line per new start PC, still once per PC.
    interpreter_state().config.verbose = true;
    testing::internal::CaptureStderr();
    run_at(kCode, 1);
    run_at(kCode + 0x40, 1);
    run_at(kCode, 1);
    const std::string verbose = testing::internal::GetCapturedStderr();
    EXPECT_NE(verbose.find("0x08900000"), std::string::npos);
    EXPECT_NE(verbose.find("0x08900040"), std::string::npos);
    EXPECT_EQ(std::count(verbose.begin(), verbose.end(), '\n'), 2);
}

TEST_F(InterpreterTest, EntryProfileOrderAndCap) {
    for (uint32_t i = 0; i < 4100; ++i) place(kCode + 4 * i, {kNop});
    testing::internal::CaptureStderr();
    // Every third start, beginning with the first, gets a budget of 2. The last index, 4099, is
    // not a multiple of 3, so no run goes beyond the nops placed above.
    for (uint32_t i = 0; i < 4100; ++i) run_at(kCode + 4 * i, 1 + (i % 3 == 0));
    testing::internal::GetCapturedStderr();
    const InterpreterStats stats = interpreter_stats();
    // The profile holds at most 4096 addresses. The four starts beyond that still count as entries
    // but get no row of their own.
    EXPECT_EQ(stats.unique_addresses, 4096u);
    EXPECT_EQ(stats.entries, 4100u);
    const auto profile = interpreter_entry_profile();
    ASSERT_EQ(profile.size(), 4096u);
    // Two-instruction entries first, each group by PC ascending.
    EXPECT_EQ(profile[0].pc, kCode);
    EXPECT_EQ(profile[0].instructions, 2u);
    // The next start with two instructions is i = 3, which is 12 bytes on.
    EXPECT_EQ(profile[1].pc, kCode + 12);
    EXPECT_EQ(profile.back().instructions, 1u);
    for (size_t i = 1; i < profile.size(); ++i) {
        const bool ordered = profile[i - 1].instructions > profile[i].instructions ||
                             (profile[i - 1].instructions == profile[i].instructions && profile[i - 1].pc < profile[i].pc);
        // A failed order check ends the case at once, so one misplaced row does not produce
        // thousands of messages.
        ASSERT_TRUE(ordered) << i;
    }
}

TEST_F(InterpreterTest, BranchLikelyDelaySlotsAndLinks) {
    ctx().gpr[8] = 1;
    // beql not taken: the slot is skipped and counts once.
    place(kCode, {branch(0x14, 8, 0, 4), addiu(9, 0, 1)});
    EXPECT_EQ(run_at(kCode, 1), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 8);
    EXPECT_EQ(ctx().gpr[9], 0u);
    // A skipped slot is not an executed instruction, so only the branch is counted. The counts in
    // this case are running totals.
    EXPECT_EQ(interpreter_stats().instructions, 1u);
    // beq not taken runs the slot: two.
    place(kCode + 0x20, {branch(4, 8, 0, 4), addiu(9, 0, 1)});
    EXPECT_EQ(run_at(kCode + 0x20, 1), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 0x28);
    EXPECT_EQ(ctx().gpr[9], 1u);
    EXPECT_EQ(interpreter_stats().instructions, 3u);
    // bltzal not taken still links.
    place(kCode + 0x40, {regimm(16, 8, 4), kNop});
    EXPECT_EQ(run_at(kCode + 0x40, 1), kInterpretBudgetSpent);
    // The link is the address after the delay slot, 0x40 + 8, and is written even though register
    // 8 holds 1 and the branch is not taken.
    EXPECT_EQ(ctx().gpr[31], kCode + 0x48);
    EXPECT_EQ(ctx().pc, kCode + 0x48);
    // jalr rd = rs: jumps to the old value, then links into the same register.
    ctx().gpr[25] = kCode + 0x100;
    place(kCode + 0x60, {jalr(25, 25), kNop});
    EXPECT_EQ(run_at(kCode + 0x60, 1), kInterpretBudgetSpent);
    EXPECT_EQ(ctx().pc, kCode + 0x100);
    // Writing the link before reading the target would have sent the jump to kCode + 0x68 instead.
    EXPECT_EQ(ctx().gpr[25], kCode + 0x68);
    // jalr with rd field 0 links into ra.
    ctx().gpr[31] = 0;
    place(kCode + 0x80, {jalr(0, 25), kNop});
    EXPECT_EQ(run_at(kCode + 0x80, 1), kInterpretBudgetSpent);
    // The register still holds the link from the previous jump, kCode + 0x68, so this case depends
    // on the one before it.
    EXPECT_EQ(ctx().pc, kCode + 0x68);
    EXPECT_EQ(ctx().gpr[31], kCode + 0x88);
    EXPECT_EQ(ctx().gpr[0], 0u);
}

TEST_F(InterpreterTest, AddOverflowStopsButAddiWraps) {
    ctx().gpr[8] = 0x7FFFFFFF;
    // addi gives 0x7FFFFFFF + 1 = 0x80000000 without stopping. The add names register 0 as its
    // destination, so the overflow has to be detected even though the result would be thrown away.
    place(kCode, {addi(9, 8, 1), special(32, 0, 8, 8), addiu(10, 0, 1)});
    EXPECT_EQ(run_at(kCode), kInterpretStopped);
    EXPECT_EQ(ctx().gpr[9], 0x80000000u);
    EXPECT_EQ(ctx().pc, kCode + 4);
    EXPECT_EQ(ctx().gpr[10], 0u);
    EXPECT_EQ(rt().stop_reason(), "Allegrex arithmetic overflow for 0x01080020 at 0x08900004");
    // The instruction that overflows is counted too, and the PC stays on it rather than moving
    // past it.
    EXPECT_EQ(interpreter_stats().instructions, 2u);
    // sub of the most negative value.
    ctx().gpr[8] = 0x80000000;
    ctx().gpr[11] = 1;
    // 0x80000000 - 1 is below the smallest signed 32-bit value, so the destination must not
    // receive the wrapped result 0x7FFFFFFF.
    place(kCode + 0x20, {special(34, 12, 8, 11)});
    EXPECT_EQ(run_at(kCode + 0x20), kInterpretStopped);
    EXPECT_EQ(ctx().gpr[12], 0u);
}

TEST_F(InterpreterTest, UnmappedAddressesDuringTheRunStop) {
    ctx().gpr[8] = 0x00000100;
    place(kCode, {jr(8), kNop});
    EXPECT_EQ(run_at(kCode), kInterpretStopped);
    EXPECT_EQ(rt().stop_reason(), "Interpreter reached unmapped guest address 0x00000100");
    EXPECT_EQ(ctx().pc, 0x00000100u);
    // The jump and its slot both complete; the bad target is only noticed when the next
    // instruction would be fetched from it.
    EXPECT_EQ(interpreter_stats().instructions, 2u);

    // This is the last word of RAM, so the branch itself can be fetched but its delay slot lies
    // just outside.
    place(0x09FFFFFC, {branch(4, 0, 0, 2)});
    EXPECT_EQ(run_at(0x09FFFFFC), kInterpretStopped);
    EXPECT_EQ(rt().stop_reason(), "Interpreter reached unmapped delay slot at 0x0A000000");
    EXPECT_EQ(ctx().pc, 0x0A000000u);
}

TEST_F(InterpreterTest, RefusedInstructionsReportAndKeepEarlierEffects) {
    struct Case {
        uint32_t word;
        const char* reason;
    };
    // The tested word sits second in the code, hence 0x08900004 in each message. The CFC1 and CTC1
    // words name control register 1, whereas the FPU case below uses register 31.
    const Case cases[] = {
        {kSyscall, "Unsupported Allegrex instruction 0x0000000C at 0x08900004: syscall not interpreted"},
        {0x0000000D, "Unsupported Allegrex instruction 0x0000000D at 0x08900004: break not interpreted"},
        {0x00000001, "Unsupported Allegrex instruction 0x00000001 at 0x08900004: special? not interpreted"},
        {0x40000000, "Unsupported Allegrex instruction 0x40000000 at 0x08900004: unknown not interpreted"},
        {0x44480800, "Unsupported Allegrex instruction 0x44480800 at 0x08900004: unsupported CFC1 control register"},
        {0x44C80800, "Unsupported Allegrex instruction 0x44C80800 at 0x08900004: unsupported CTC1 control register"},
        {0xD0458000, "Unsupported Allegrex instruction 0xD0458000 at 0x08900004: vsocp with triple/quad source"},
        {0x61800000, "Unsupported Allegrex instruction 0x61800000 at 0x08900004: vfpu0 not interpreted"},
    };
    for (const Case& c : cases) {
        ctx().gpr[8] = 0;
        // Different values before and after the refused word show both halves of the rule: 5 means
        // the earlier addition took effect and the later one did not run.
        place(kCode, {addiu(8, 0, 5), c.word, addiu(8, 0, 9)});
        testing::internal::CaptureStderr();  // first-use lines and the end-of-run statistics
        EXPECT_EQ(run_at(kCode), kInterpretStopped);
        EXPECT_EQ(rt().stop_reason(), c.reason);
        EXPECT_EQ(ctx().pc, kCode + 4);
        EXPECT_EQ(ctx().gpr[8], 5u);
        rt().run(0, 0);  // clears the stop state
        testing::internal::GetCapturedStderr();
    }

    // A branch in a delay slot, reported at the slot.
    place(kCode + 0x40, {branch(4, 0, 0, 4), jr(31)});
    EXPECT_EQ(run_at(kCode + 0x40), kInterpretStopped);
    EXPECT_EQ(rt().stop_reason(),
              "Unsupported Allegrex instruction 0x03E00008 at 0x08900044: control flow in delay slot");
    EXPECT_EQ(ctx().pc, kCode + 0x44);
}

TEST_F(InterpreterTest, UnsupportedHookThatTakesTheReportKeepsTheRunGoing) {
    set_runtime_unsupported_hook(unsupported_hook);
    g_hook_answer = true;
    place(kCode, {addiu(8, 0, 5), kSyscall});
    // When the hook returns true the run is not marked as stopped. The caller gets control back
    // with the PC still on the syscall, which is counted although it was not interpreted.
    EXPECT_EQ(run_at(kCode), kInterpretHandedBack);
    EXPECT_FALSE(rt().stopped());
    EXPECT_EQ(ctx().pc, kCode + 4);
    EXPECT_EQ(interpreter_stats().instructions, 2u);
}

TEST_F(InterpreterTest, FpuInstructions) {
    auto& f = ctx().fpr;
    f[2] = 2.5f;
    f[3] = std::bit_cast<float>(0x7F800000u);  // +inf
    f[4] = -0.0f;
    ctx().gpr[8] = 0xFFFFFFFF;
    // The third word resets the rounding mode, because the all-ones write before it also set the
    // two mode bits that cvt.w.s obeys. round.w.s ignores the mode, so the same 2.5 converts to 2
    // and then to 3.
    place(kCode, {
        0x44C8F800,                     // ctc1 t0, $31
        0x4449F800,                     // cfc1 t1, $31
        0x44C0F800,                     // ctc1 zero, $31 (RM 0)
        0x46001024,                     // cvt.w.s f0, f2 -> 2 (ties to even)
        0x4600104C,                     // round.w.s f1, f2 -> 3
        0x46041942,                     // mul.s f5, f3, f4 -> 0x7FC00000
        0x46021832,                     // c.eq.s f3, f2 -> C clear
        0x46041837,                     // c.ule.s f3, f4 -> C clear (inf > -0)
        0x46021035,                     // c.ult.s f2, f2 -> C clear
        0x46021036,                     // c.ole.s f2, f2 -> C set
    });
    EXPECT_EQ(run_at(kCode, 10), kInterpretBudgetSpent);
    // Only some bits of the control register can be written: all ones read back as 0x0181FFFF,
    // that is bits 0 to 16, 23 and 24.
    EXPECT_EQ(ctx().gpr[9], 0x0181FFFFu);
    // Converted integers are kept as raw bits in the float registers, so they have to be compared
    // through bit_cast rather than as floats.
    EXPECT_EQ(std::bit_cast<uint32_t>(f[0]), 2u);
    EXPECT_EQ(std::bit_cast<uint32_t>(f[1]), 3u);
    EXPECT_EQ(std::bit_cast<uint32_t>(f[5]), 0x7FC00000u);
    // Bit 23 is the compare flag C. Each compare overwrites it, so this sees the result of the
    // last one, c.ole.s.
    EXPECT_EQ(ctx().fcr31, 0x00800000u);
}

TEST_F(InterpreterTest, ExtraInstructionsLinkedPair) {
    forget_extra_instructions_used();  // an earlier test in this process may have run sc
    rt().memory.store32(0x08A00010, 0x11112222);
    ctx().gpr[4] = 0x08A00000;
    ctx().gpr[8] = 0xABCD;
    place(kCode, {
        0xC0890010,  // ll t1, 16(a0)
        0xE0880014,  // sc t0, 20(a0)
        0xE0800018,  // sc zero, 24(a0)
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_at(kCode, 3), kInterpretBudgetSpent);
    // A later sc somewhere else prints nothing new.
    execute_extra_instruction(rt(), ctx(), 0x08BBBBBC, 0xE088001C);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx().gpr[9], 0x11112222u);
    // sc first stores the register's old value, 0xABCD, and then replaces it with 1 for success.
    // With register 0 the store happens but the flag is dropped.
    EXPECT_EQ(ctx().gpr[8], 1u);
    EXPECT_EQ(ctx().gpr[0], 0u);
    EXPECT_EQ(rt().memory.load32(0x08A00014), 0xABCDu);
    EXPECT_EQ(rt().memory.load32(0x08A00018), 0u);
    EXPECT_EQ(rt().memory.load32(0x08A0001C), 1u);
    // One line per class, naming the first place.
    EXPECT_NE(lines.find("[instruction] first use of sc (0xE0880014) at 0x08900004: UNVERIFIED, not yet "
                         "exercised by a real game; check the result and update docs/INSTRUCTION_COVERAGE.md\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("0x08BBBBBC"), std::string::npos);
    // Searching again from one character past the first match proves that the line occurs once.
    EXPECT_EQ(lines.find("first use of sc", lines.find("first use of sc") + 1), std::string::npos);
}

TEST_F(InterpreterTest, ExtraInstructionsUnalignedQuads) {
    for (uint32_t i = 0; i < 8; ++i) rt().memory.store32(0x08A00000 + 4 * i, 0x100 + i);
    auto lane_bits = [&](unsigned element) { return std::bit_cast<uint32_t>(ctx().vfpu[element]); };
    // Each register gets a distinct pattern, so a lane the load should leave alone can be told
    // apart from one loaded from the wrong place.
    auto fill = [&]() {
        for (unsigned i = 0; i < 128; ++i) ctx().vfpu[i] = std::bit_cast<float>(0xEE000000u + i);
    };
    ctx().gpr[4] = 0x08A00000;
    testing::internal::CaptureStderr();
    // lvl.q C000 (column 0 of matrix 0: elements 0..3) at k = 0 loads only lane 3.
    fill();
    // Here k is the position of the addressed word within its 16-byte quad. lvl.q fills lanes 3 -
    // k to 3 with words ending at the address, and lvr.q fills lanes 0 to 3 - k with words
    // starting at it.
    execute_extra_instruction(rt(), ctx(), kCode, 0xD4800000);
    EXPECT_EQ(lane_bits(3), 0x100u);
    EXPECT_EQ(lane_bits(0), 0xEE000000u);
    EXPECT_EQ(lane_bits(2), 0xEE000002u);
    // lvr.q at the same address loads all four.
    fill();
    execute_extra_instruction(rt(), ctx(), kCode, 0xD4800002);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(lane_bits(i), 0x100u + i);
    // At k = 3: lvl.q loads all four (from a - 12), lvr.q only lane 0.
    fill();
    execute_extra_instruction(rt(), ctx(), kCode, 0xD480000C);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(lane_bits(i), 0x100u + i);
    fill();
    execute_extra_instruction(rt(), ctx(), kCode, 0xD480000E);
    // Only one word remains in the quad at offset 12, the one holding 0x103, and it goes to lane
    // 0.
    EXPECT_EQ(lane_bits(0), 0x103u);
    EXPECT_EQ(lane_bits(1), 0xEE000001u);
    // Bit 0 set: a row (R000: elements 0, 4, 8, 12); the immediate's low bits are ignored.
    fill();
    execute_extra_instruction(rt(), ctx(), kCode, 0xD4800003);
    // Registers are numbered down the columns, so neighbours in a row are four elements apart.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(lane_bits(4 * i), 0x100u + i);
    EXPECT_EQ(lane_bits(1), 0xEE000001u);
    // svr.q at an unaligned quad (k = 2) and svl.q at its last word store each
    // of the four lanes exactly once; lvr.q and lvl.q read them back the same way.
    fill();
    // The address ends in 8, so k = 2 and svr.q writes lanes 0 and 1 at 0x1008 and 0x100C. svl.q
    // at 0x1014 has k = 1 and writes lanes 2 and 3 at 0x1010 and 0x1014. The zero checks cover the
    // words on either side.
    ctx().gpr[5] = 0x08A01008;
    execute_extra_instruction(rt(), ctx(), kCode, 0xF4A00002);  // svr.q C000, 0(a1)
    execute_extra_instruction(rt(), ctx(), kCode, 0xF4A0000C);  // svl.q C000, 12(a1)
    EXPECT_EQ(rt().memory.load32(0x08A01004), 0u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(rt().memory.load32(0x08A01008 + 4 * i), 0xEE000000u + i);
    EXPECT_EQ(rt().memory.load32(0x08A01018), 0u);
    execute_extra_instruction(rt(), ctx(), kCode, 0xD4A10002);  // lvr.q C010, 0(a1)
    execute_extra_instruction(rt(), ctx(), kCode, 0xD4A1000C);  // lvl.q C010, 12(a1)
    testing::internal::GetCapturedStderr();
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(lane_bits(4 + i), 0xEE000000u + i);
}

TEST_F(InterpreterTest, ExtraInstructionsControlWordsAndErrors) {
    testing::internal::CaptureStderr();
    ctx().vfpu_control[3] = 0x2F;
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0500305);  // vmfvc S110, $3 (element 0x05<<2|0 = 20)
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx().vfpu[20]), 0x2Fu);
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0501405);  // r = 20: +0.0
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx().vfpu[20]), 0u);
    // Register number 2 is column 2, row 0 of matrix 0, so its element is 2 << 2 = 8.
    ctx().vfpu[8] = std::bit_cast<float>(0x12345678u);
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0510209);  // vmtvc $9, S200
    EXPECT_EQ(ctx().vfpu_control[9], 0x12345678u);
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0510210);  // r = 16: nothing
    // vrnds with the identity prefix seeds from the raw bits.
    ctx().vfpu[0] = 0.0f;
    // 0xE4 selects lanes 3, 2, 1, 0 in two-bit fields, which leaves the source as it is.
    ctx().source_prefix() = 0xE4;
    ctx().destination_prefix() = 0x55;
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0200000);
    EXPECT_EQ(ctx().random_state()[0], 0x9E3779B9u);
    EXPECT_EQ(ctx().random_state()[1], 0x243F6A88u);
    // This word of the state is the complement of the seed: a seed of 0 gives 0xFFFFFFFF. The
    // negated 1/3 further down has the bits 0xBEAAAAAB, and its complement is expected here.
    EXPECT_EQ(ctx().random_state()[2], 0xFFFFFFFFu);
    EXPECT_EQ(ctx().random_state()[3], 0xB7E15162u);
    // Prefixes apply to one instruction: afterwards the destination prefix is back at 0 and the
    // source prefix at its identity value.
    EXPECT_EQ(ctx().destination_prefix(), 0u);
    // A constant prefix: constant index 1 + 4 = 5 (1/3), negated.
    ctx().source_prefix() = 0x11101;
    execute_extra_instruction(rt(), ctx(), kCode, 0xD0200000);
    EXPECT_EQ(ctx().random_state()[2], ~0xBEAAAAABu);
    EXPECT_EQ(ctx().source_prefix(), 0xE4u);
    testing::internal::GetCapturedStderr();

    // Not an extra instruction: an error, nothing printed, nothing changed.
    const AllegrexContext before = ctx();
    testing::internal::CaptureStderr();
    try {
        execute_extra_instruction(rt(), ctx(), kCode, addiu(8, 0, 1));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "execute_extra_instruction: not an extra instruction");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::memcmp(&before, &ctx(), sizeof before), 0);

    // A failing quad load passes the memory error on and leaves the register unchanged.
    ctx().gpr[4] = 0x0A000000;
    ctx().vfpu[0] = 5.0f;
    EXPECT_THROW(execute_extra_instruction(rt(), ctx(), kCode, 0xD4800002), Error);
    EXPECT_EQ(ctx().vfpu[0], 5.0f);
    // sc to an unmapped address leaves its register unset.
    ctx().gpr[8] = 7;
    EXPECT_THROW(execute_extra_instruction(rt(), ctx(), kCode, 0xE0880000), Error);
    // The success flag is written only after the store has gone through, so a failed store leaves
    // 7 in place.
    EXPECT_EQ(ctx().gpr[8], 7u);
}

TEST_F(InterpreterTest, ExtraInstructionsVectorOperations) {
    auto set = [&](unsigned element, uint32_t bits) { ctx().vfpu[element] = std::bit_cast<float>(bits); };
    auto bits = [&](unsigned element) { return std::bit_cast<uint32_t>(ctx().vfpu[element]); };
    auto run = [&](uint32_t word) { execute_extra_instruction(rt(), ctx(), kCode, word); };
    testing::internal::CaptureStderr();
    // Sources in column C000 (elements 0..3), results in C100 (elements 16..19).
    struct Single {
        uint32_t word;
        uint32_t source;
        uint32_t result;
    };
    // Some values traced: 8.0 is 2^3, so vlgb gives 3.0. -3.0 is -1.5 * 2, and vsbz drops the sign
    // and the exponent to leave 1.5. vt4444 keeps the top four bits of each byte, turning 78, 56,
    // 34, 12 into 0x1357. vwbn with k = 129 works with 2^(129 - 127) = 4, so 1.5 becomes 5.5,
    // which is 0x40B00000.
    const Single singles[] = {
        {0xD0370004, std::bit_cast<uint32_t>(8.0f), std::bit_cast<uint32_t>(3.0f)},   // vlgb
        {0xD0370004, 0x00000001, 0xFF800000},                                          // vlgb of a denormal
        {0xD0370004, 0x7F800000, 0x7F800000},                                          // vlgb of +inf
        {0xD0360004, std::bit_cast<uint32_t>(-3.0f), std::bit_cast<uint32_t>(1.5f)},  // vsbz
        {0xD0360004, 0xFF800000, 0x3F800000},                                          // vsbz of -inf
        {0xD0360004, 0x00000005, 0x00000005},                                          // vsbz of a denormal
        {0xD05A0004, 0xFFFFFFFF, 0x0000FFFF},                                          // vt5551
        {0xD0590004, 0x12345678, 0x00001357},                                          // vt4444
        {0xD3810004, std::bit_cast<uint32_t>(1.5f), 0x40B00000},                       // vwbn k = 129
        {0xD3810004, 0x00000000, 0x40800000},                                          // vwbn of zero
    };
    for (const Single& c : singles) {
        set(0, c.source);
        set(16, 0xDEADBEEF);
        run(c.word);
        EXPECT_EQ(bits(16), c.result) << std::hex << c.word << " of " << c.source;
    }
    // vt5551 of a pair packs both colours into one word.
    set(0, 0x80FF0000);
    set(1, 0x000000FF);
    // The first colour has full blue and the top alpha bit: 31 << 10 | 1 << 15 = 0xFC00 in the low
    // half. The second has full red, 0x001F, in the high half.
    run(0xD05A0084);
    EXPECT_EQ(bits(16), 0x001FFC00u);
    // vi2us of a quad: two words.
    set(0, 0xFFFFFFFF);
    set(1, 0x7FFFFFFF);
    set(2, 0x00008000);
    set(3, 0x00000000);
    set(18, 0xDEADBEEF);
    // Each lane is shifted right by 15 and negatives become 0: the lanes give 0, 0xFFFF, 1 and 0,
    // and the earlier lane of a pair takes the low half. The third destination register must keep
    // its marker.
    run(0xD03E8084);
    EXPECT_EQ(bits(16), 0xFFFF0000u);
    EXPECT_EQ(bits(17), 0x00000001u);
    EXPECT_EQ(bits(18), 0xDEADBEEFu);
    // vi2c of a quad: the top bytes.
    set(0, 0x11000000);
    set(1, 0x22FFFFFF);
    set(2, 0x33000000);
    set(3, 0x44000000);
    run(0xD03D8084);
    EXPECT_EQ(bits(16), 0x44332211u);
    // vsrt1 and vbfy2 of a quad; a NaN loses to a number.
    const float quad[4] = {4.0f, 1.0f, std::bit_cast<float>(0x7FC00000u), -2.0f};
    for (unsigned i = 0; i < 4; ++i) ctx().vfpu[i] = quad[i];
    // Each pair is sorted by itself: (4, 1) becomes (1, 4). The pair (NaN, -2) gives -2 for both
    // the smaller and the larger value.
    run(0xD0408084);
    EXPECT_EQ(ctx().vfpu[16], 1.0f);
    EXPECT_EQ(ctx().vfpu[17], 4.0f);
    EXPECT_EQ(ctx().vfpu[18], -2.0f);
    EXPECT_EQ(ctx().vfpu[19], -2.0f);
    for (unsigned i = 0; i < 4; ++i) ctx().vfpu[i] = static_cast<float>(i + 1);
    // The upper half is added to and then subtracted from the lower: 1 + 3, 2 + 4, 1 - 3, 2 - 4.
    run(0xD0438084);
    EXPECT_EQ(ctx().vfpu[16], 4.0f);
    EXPECT_EQ(ctx().vfpu[17], 6.0f);
    EXPECT_EQ(ctx().vfpu[18], -2.0f);
    EXPECT_EQ(ctx().vfpu[19], -2.0f);
    // vsbn: S0's exponent replaced by T0 + 127 (T in C200, elements 32..35).
    ctx().vfpu[0] = 1.5f;
    set(32, 3);
    run(0x61080004);
    EXPECT_EQ(ctx().vfpu[16], 12.0f);
    // vdet of (2, 3) and (5, 7): 2 * 7 - 3 * 5; the destination prefix clamps to [0, 1] (mode 1).
    ctx().vfpu[0] = 2.0f;
    ctx().vfpu[1] = 3.0f;
    ctx().vfpu[32] = 5.0f;
    ctx().vfpu[33] = 7.0f;
    run(0x67080004 | 0x80);
    EXPECT_EQ(ctx().vfpu[16], -1.0f);
    // The same determinant, 14 - 15 = -1, is now clamped to 0, and the prefix is used up by that
    // one instruction.
    ctx().destination_prefix() = 1;
    run(0x67080084);
    EXPECT_EQ(ctx().vfpu[16], 0.0f);
    EXPECT_EQ(ctx().destination_prefix(), 0u);
    // A masked lane 0 writes nothing.
    ctx().destination_prefix() = 0x100;
    ctx().vfpu[16] = 9.0f;
    run(0x67080084);
    EXPECT_EQ(ctx().vfpu[16], 9.0f);
    testing::internal::GetCapturedStderr();
}

TEST_F(InterpreterTest, WatchReports) {
    place(kCode, {addiu(4, 0, 0), addiu(2, 0, 7), kNop});
    interpreter_state().config.watch = {kCode + 4, kCode + 8};
    interpreter_state().config.watch_limit = 2;
    interpreter_state().config.watch_words = 0;
    testing::internal::CaptureStderr();
    // With a budget of 1 the run ends at the first watched address without executing it, and the
    // later count still starts at #1. It also uses up the one-time announcement that would
    // otherwise land in the captured text.
    run_at(kCode, 1);  // announces itself; not watched
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The third run prints nothing because of the limit of 2. Line #1 shows v0 as 0 and #2 shows
    // 7, so the report is made before the watched instruction executes.
    for (int i = 0; i < 3; ++i) run_at(kCode + 4, 1);
    const std::string limited = testing::internal::GetCapturedStderr();
    EXPECT_EQ(limited,
              "[watch] 0x08900004 #1 v0=0x00000000 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
              "s0=0x00000000 s1=0x00000000 s2=0x00000000 ra=0x00000000\n"
              "[watch] 0x08900004 #2 v0=0x00000007 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
              "s0=0x00000000 s1=0x00000000 s2=0x00000000 ra=0x00000000\n");

    // Without limit, with a memory dump of ten words at a0 (rows of eight).
    for (uint32_t k = 0; k < 10; ++k) rt().memory.store32(0x08A00000 + 4 * k, k);
    ctx().gpr[4] = 0x08A00000;
    // A limit of 0 means unlimited, and hits are numbered per address, which is why this one is #1
    // again.
    interpreter_state().config.watch_limit = 0;
    interpreter_state().config.watch_words = 10;
    testing::internal::CaptureStderr();
    run_at(kCode + 8, 1);
    const std::string dump = testing::internal::GetCapturedStderr();
    const std::string expected_dump =
        "\n         [a0] +0=0x00000000 +4=0x00000001 +8=0x00000002 +c=0x00000003 +10=0x00000004 "
        "+14=0x00000005 +18=0x00000006 +1c=0x00000007\n" + std::string(14, ' ') +
        " +20=0x00000008 +24=0x00000009\n";
    // A shorter dump would make the subtraction below wrap around and substr throw, so the length
    // has to be settled first.
    ASSERT_GE(dump.size(), expected_dump.size());
    EXPECT_EQ(dump.substr(dump.size() - expected_dump.size()), expected_dump) << dump;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(dump.rfind("[watch] 0x08900008 #1 ", 0), 0u);
}

TEST(InterpreterConfig, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    auto config_of = [](const Env& env) {
        // The reader takes a lookup function instead of calling getenv, so values can be supplied
        // without touching the process environment. A null pointer stands for an unset variable.
        return interpreter_config_from([&](const char* name) -> const char* {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    const InterpreterConfig defaults = config_of({});
    EXPECT_TRUE(defaults.enabled);
    EXPECT_FALSE(defaults.verbose);
    EXPECT_EQ(defaults.budget, 1024u);
    EXPECT_TRUE(defaults.watch.empty());
    EXPECT_EQ(defaults.watch_limit, 40u);
    EXPECT_EQ(defaults.watch_words, 0u);

    // Both switches react to the variable being present, not to its value: "0" still disables the
    // interpreter and an empty string still turns on verbose output.
    EXPECT_FALSE(config_of({{"CORVANE_NO_INTERPRETER", "0"}}).enabled);
    EXPECT_TRUE(config_of({{"CORVANE_INTERPRETER_VERBOSE", ""}}).verbose);

    // The number's prefix sets its base, so 0x20 is 32 and 010 is octal 8. Zero, empty text, a
    // negative number or trailing characters fall back to the default of 1024.
    const std::pair<const char*, uint64_t> budgets[] = {
        {"0", 1024}, {"12x", 1024}, {"", 1024}, {"0x20", 32}, {"010", 8}, {"4096", 4096}, {"-1", 1024},
    };
    for (const auto& [text, expected] : budgets)
        EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_BUDGET", text}}).budget, expected) << text;

    // The list comes out sorted and without duplicates, with commas and spaces both separating
    // entries. A semicolon does not separate, so what follows it is lost. Values wider than 32
    // bits keep their low 32.
    const std::pair<const char*, std::vector<uint32_t>> watches[] = {
        {"0x08804000, 0x08804000,0x08804010", {0x08804000, 0x08804010}},
        {"0x08804010;0x08804000", {0x08804010}},
        {"0x108804000", {0x08804000}},
        {"nonsense", {}},
        {"16 8 , 4", {4, 8, 16}},
    };
    for (const auto& [text, expected] : watches)
        EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH", text}}).watch, expected) << text;

    // Unlike the budget, this setting accepts 0 and also a number followed by other text; only
    // text without a leading number gives the default of 40.
    EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH_LIMIT", "0"}}).watch_limit, 0u);
    EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH_LIMIT", "5 times"}}).watch_limit, 5u);
    EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH_LIMIT", "x"}}).watch_limit, 40u);
    // The dump length is capped at 64 words.
    EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH_WORDS", "100"}}).watch_words, 64u);
    EXPECT_EQ(config_of({{"CORVANE_INTERPRETER_WATCH_WORDS", "0x10"}}).watch_words, 16u);
}

TEST_F(InterpreterTest, DisabledInterpreterEndsTheDispatchLoop) {
    set_interpreter_fallback_enabled(false);
    place(kCode, {kNop});
    rt().run(kCode, 10);
    // Switched back on directly after the run, because the setting is not tied to this case's
    // runtime object and would carry over to later cases.
    set_interpreter_fallback_enabled(true);
    EXPECT_EQ(rt().stop_reason(), "No recompiled function registered at 0x08900000");
    EXPECT_EQ(interpreter_stats().entries, 0u);
}

// The guest program of tests/guest/interp_ops, run from its entry through the
// dispatch loop and the interpreter to its call of sceKernelExitGame.
class InterpreterGuestTest : public InterpreterTest {
protected:
    // Resolved from the running executable, so the working directory does not matter. From
    // <root>/<dir>/<test binary> it leads to <root>/guest/interp_ops/interp_ops.elf.
    static std::filesystem::path program_path() {
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
        return exe.parent_path().parent_path() / "guest" / "interp_ops" / "interp_ops.elf";
    }

    // Skips and failed assertions in here return from this function only. Callers therefore have
    // to check IsSkipped() and HasFatalFailure() before reading results.
    void run_program() {
        const std::filesystem::path path = program_path();
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not built (guest programs off)";
        const Elf32Image image = Elf32Image::from_file(path);
        // The load address has to be the same here, in the module info lookup and in the entry
        // point, since the relocated code refers to itself through it.
        image.load_and_relocate(rt().memory, 0x08804000);
        const auto info = image.find_module_info(rt().memory, 0x08804000);
        ASSERT_TRUE(info.has_value());
        bool found_exit = false;
        for (const PspImport& import : image.scan_imports(rt().memory, *info)) {
            if (import.module == "LoadExecForUser") {
                // The import stub's address becomes a registered function, so the guest's call to
                // exit leaves interpreted code and runs stop_as_exited. Without a match nothing
                // would produce the stop reason checked at the end.
                rt().register_function(import.stub, stop_as_exited, "sceKernelExitGame");
                found_exit = true;
            }
        }
        ASSERT_TRUE(found_exit);
        // Register 29 is the stack pointer. The stack grows down from here, well above the program
        // and the result arrays.
        ctx().gpr[29] = 0x09F00000;
        testing::internal::CaptureStderr();
        rt().run(image.runtime_entry(0x08804000), 10'000'000);
        testing::internal::GetCapturedStderr();
        // An unsupported instruction, an unmapped address or an overflow would leave a different
        // reason, so this also proves that the program ran to its end.
        ASSERT_EQ(rt().stop_reason(), "guest exited");
    }
    // The two result areas lie 0x1000 bytes apart, leaving room for 1024 words of C results before
    // the assembler ones begin.
    uint32_t c_result(unsigned i) { return rt().memory.load32(0x08A00000 + 4 * i); }
    uint32_t asm_result(unsigned i) { return rt().memory.load32(0x08A01000 + 4 * i); }
};

TEST_F(InterpreterGuestTest, CompiledCodeMatchesTheHost) {
    run_program();
    if (IsSkipped() || HasFatalFailure()) return;
    unsigned int expected[OPS_C_RESULT_COUNT] = {};
    // The host runs the same routine natively, and its output is the reference for the interpreted
    // guest.
    ops_c_run(0x2545F491u, expected);
    for (unsigned i = 0; i < 26; ++i) EXPECT_EQ(c_result(i), expected[i]) << "result " << i;
    EXPECT_EQ(c_result(3), 1u);  // the guest's sort sorted
    // Guards against a pass in which hardly any of the program went through the interpreter.
    EXPECT_GT(interpreter_stats().instructions, 100000u);
}

TEST_F(InterpreterGuestTest, AssemblerCases) {
    run_program();
    if (IsSkipped() || HasFatalFailure()) return;
    const int64_t a = -3, b = 0x7FFFFFFF;
    const uint64_t ua = 0xFFFFFFFD, ub = 0x7FFFFFFF;
    // Held as unsigned so that sums wrap modulo 2^64 like a HI:LO register pair. The first step is
    // 0x1FFFFFFFF - 0x17FFFFFFD = 0x80000002, and the two subtractions undo the two additions, so
    // the last value is 0x1FFFFFFFF again.
    uint64_t acc = 0x1FFFFFFFFull;
    std::vector<uint64_t> accumulators;
    acc += static_cast<uint64_t>(a * b);
    accumulators.push_back(acc);
    acc += ua * ub;
    accumulators.push_back(acc);
    acc -= static_cast<uint64_t>(a * b);
    accumulators.push_back(acc);
    acc -= ua * ub;
    accumulators.push_back(acc);
    // Both products end in 0x80000003; only the high words differ, 0xFFFFFFFE signed against
    // 0x7FFFFFFD unsigned, so the HI half is what tells the two multiplications apart.
    const uint64_t signed_product = static_cast<uint64_t>(a * b), unsigned_product = ua * ub;

    // Results that come as a pair list HI before LO. For a division that is the remainder and then
    // the quotient: -7 / 2 gives 0xFFFFFFFF and 0xFFFFFFFD, that is -1 and -3. Dividing by zero
    // leaves the dividend in HI, with LO 1 for -7 and 0xFFFFFFFF for 9. Among the bit operations,
    // 0x67 is bits 4 to 11 of 0x12345678.
    const std::map<unsigned, uint32_t> expected = {
        // Branches: 0x001 taken, 0x101 not taken, 0x100 likely not taken.
        {0, 0x001}, {1, 0x101}, {2, 0x001}, {3, 0x100}, {4, 0x001}, {5, 0x100}, {6, 0x001}, {7, 0x100},
        {8, 0x001}, {9, 0x100}, {10, 0x001}, {11, 0x100}, {12, 0x001}, {13, 0x100}, {14, 0x101},
        {15, 0x100}, {16, 0x001}, {17, 0x001}, {18, 0x100}, {19, 0x001}, {20, 0x101},
        {21, 0}, {22, 0x100}, {23, 0}, {24, 0x50}, {25, 0}, {26, 0},
        // Division: 0x80000000 / -1, -7 / 0, 9 / 0, divu 0x80000005 / 0, -7 / 2, 0xFFFFFFF9 / 2.
        {27, 0}, {28, 0x80000000}, {29, 0xFFFFFFF9}, {30, 1}, {31, 9}, {32, 0xFFFFFFFF},
        {33, 0x80000005}, {34, 0xFFFFFFFF}, {35, 0xFFFFFFFF}, {36, 0xFFFFFFFD}, {37, 1}, {38, 0x7FFFFFFC},
        {39, uint32_t(signed_product >> 32)}, {40, uint32_t(signed_product)},
        {41, uint32_t(unsigned_product >> 32)}, {42, uint32_t(unsigned_product)},
        {43, uint32_t(accumulators[0] >> 32)}, {44, uint32_t(accumulators[0])},
        {45, uint32_t(accumulators[1] >> 32)}, {46, uint32_t(accumulators[1])},
        {47, uint32_t(accumulators[2] >> 32)}, {48, uint32_t(accumulators[2])},
        {49, uint32_t(accumulators[3] >> 32)}, {50, uint32_t(accumulators[3])},
        // Bit operations on 0x12345678 and 0x80F0FF81.
        {51, 0x67}, {52, 0x80F67881}, {53, 0xFFFFFF81}, {54, 0xFFFFFF81}, {55, 0x34127856},
        {56, 0x78563412}, {57, 0x67812345}, {58, 0x81234567}, {59, 0x12345678}, {60, 0x80F0FF81},
        {61, 3}, {62, 32}, {63, 1}, {64, 32}, {65, 0x1E6A2C48}, {66, 0x12345678}, {67, 0x55},
        {68, 0x80F0FF81},
        // Unaligned words from bytes 00..0F.
        {69, 0x03020100}, {70, 0x04030201}, {71, 0x05040302}, {72, 0x06050403},
        {73, 0x0100AAAA}, {74, 0xAA030201}, {75, 0x07060504}, {76, 0x07060504},
        {77, 0x223344A3}, {78, 0xB0B1B211}, {79, 0xC0C11122}, {80, 0x3344D2D3},
        {81, 55},
    };
    for (const auto& [index, value] : expected) EXPECT_EQ(asm_result(index), value) << "case " << index;
}

}  // namespace
