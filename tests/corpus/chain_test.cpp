// Chained calls and transfers between units: the direct call of the callee's
// entry with its block number, the route through the runtime's chaining
// services, the chain-depth limit, the after-call accounting with its
// starvation check, and the return check that lets a caller go on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corpus_chain/corpus.h"
#include "runtime/error.h"
#include "runtime/runtime_hooks.h"
#include "tests/corpus/corpus_harness.h"
#include "tests/guest/xlat_chain/chain.h"
#include "tools/translator/translation_input.h"
#include "tools/translator/unit_writer.h"

namespace {

using namespace corpus_test;
namespace ch = corvane::corpus_chain;

inline constexpr uint32_t kReturn = 0x08000000;  // outside every unit: a jr ra there ends the chain

// The host API calls of slots 1 to 3, forwarded to the runtime's own table.
std::vector<std::string> g_slots;
const corvane::CorpusHostApi& forwarding_api() {
    static const corvane::CorpusHostApi api = [] {
        corvane::CorpusHostApi a = corvane::corpus_host_api();
        a.chained_call = [](corvane::CorpusRuntime& rt, corvane::AllegrexContext& ctx, corvane::AotFastView* view) {
            g_slots.push_back("1 " + corvane::hex32(ctx.pc));
            return corvane::corpus_host_api().chained_call(rt, ctx, view);
        };
        a.chained_unit = [](corvane::CorpusRuntime& rt, corvane::AllegrexContext& ctx, uint32_t unit,
                            corvane::AotFastView* view) {
            g_slots.push_back("2 " + std::to_string(unit) + " " + corvane::hex32(ctx.pc));
            return corvane::corpus_host_api().chained_unit(rt, ctx, unit, view);
        };
        a.starvation_check = [](corvane::CorpusRuntime& rt, corvane::AllegrexContext& ctx) {
            g_slots.push_back("3 " + corvane::hex32(ctx.pc));
            return corvane::corpus_host_api().starvation_check(rt, ctx);
        };
        return a;
    }();
    return api;
}

int g_hook_calls = 0;
void counting_hook(corvane::Runtime&, corvane::AllegrexContext&) { ++g_hook_calls; }
void switching_hook(corvane::Runtime&, corvane::AllegrexContext&) {
    ++g_hook_calls;
    corvane::set_runtime_thread_identity(2, "other");
}

// Host frame addresses seen by the slow load at the bottom of a recursion.
std::vector<uintptr_t> g_frames;
const corvane::GuestMemory::AotSlowPaths kFrameSlowPaths{
    corvane::GuestMemory::kAotSlowPaths.load8,
    corvane::GuestMemory::kAotSlowPaths.load16,
    [](corvane::GuestMemory& m, uint32_t a) {
        g_frames.push_back(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
        return corvane::GuestMemory::kAotSlowPaths.load32(m, a);
    },
    corvane::GuestMemory::kAotSlowPaths.store8,
    corvane::GuestMemory::kAotSlowPaths.store16,
    corvane::GuestMemory::kAotSlowPaths.store32,
};

class ChainTest : public testing::Test {
protected:
    ChainTest() : program(XLAT_PROGRAM_chain) {
        program.translate(ch::register_generated_functions);
        program.bind_imports();
        rt().api = &forwarding_api();
        ctx().gpr[29] = kStackTop;
        g_slots.clear();
        g_hook_calls = 0;
    }
    ~ChainTest() override {
        corvane::g_corpus_process.slow_chaining = 0;
        corvane::set_runtime_thread_identity(1, "main");
    }

    corvane::Runtime& rt() { return program.rt(); }
    corvane::AllegrexContext& ctx() { return program.ctx(); }
    uint32_t exit_stub() const {
        for (const corvane::PspImport& import : program.imports())
            if (import.nid == 0x05572A5Fu)
                return import.stub;
        return 0;
    }

    // Enters the word's block as a direct call does: ctx.pc is left on a
    // value no unit holds, so a callee that looked ctx.pc up would report it.
    void enter(uint32_t address, corvane::AotFastView view) {
        static const corvane::UnitEntry entries[] = {ch::recomp_unit_0000_entry, ch::recomp_unit_0001_entry,
                                                     ch::recomp_unit_0002_entry};
        ctx().gpr[31] = kReturn;
        ctx().pc = 0x00001234;
        entries[(address - kLoadBase) / 0x4000](rt(), ctx(), static_cast<uint16_t>(address % 0x4000 / 4 + 1), view);
    }
    void enter(uint32_t address) { enter(address, rt().view); }
    void recurse(uint32_t levels, uint32_t fault_address = 0) {
        ctx().gpr[2] = 0;
        ctx().gpr[4] = levels;
        ctx().gpr[5] = fault_address;
        enter(CH_RECURSE_A);
    }

    GuestProgram program;
};

TEST(ChainSource, DirectCallsNameTheCalleeEntryAndBlock) {
    const auto input = skelda::translator::read_translation_input(XLAT_PROGRAM_chain, kLoadBase);
    const std::string unit1 = skelda::translator::write_unit_source(input, skelda::translator::plan_unit(input, 1), "n");
    // CH_ADD is word 16 of unit 2; the return check compares with the word after the delay slot.
    // No analysed call reaches CH_CALLER, so only the context form has it: it hands the return
    // address's block to the fast form.
    EXPECT_NE(unit1.find("if (cg::chain(runtime, ctx, 0x0880C040u, 2u, recomp_unit_0002_entry, 17, view) && "
                         "ctx.pc == 0x0880800Cu) return 4u; return 0u;"),
              std::string::npos);
    // The recursive call at 0x08808110 is in the fast form, which writes its registers back before
    // the call and reads them again after it.
    EXPECT_NE(unit1.find("CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x0880C100u, 2u, recomp_unit_0002_entry, 65, "
                         "shared_view) && ctx.pc == 0x08808118u) { CG_CALL_END goto b_08808118; } return 0u;"),
              std::string::npos);
    // The tail transfer ends the activation whatever the callee left.
    EXPECT_NE(unit1.find("CG_CALL_BEGIN cg::chain(runtime, ctx, 0x0880C040u, 2u, recomp_unit_0002_entry, 17, "
                         "view); return 0u;"),
              std::string::npos);
}

TEST(ChainSource, CodeRegisteredWordByWordChainsThroughTheRuntime) {
    // Overlay code: its unit indexes are not the runtime's, so no direct call.
    auto input = skelda::translator::read_translation_input(XLAT_PROGRAM_chain, kLoadBase);
    input.registers_units = false;
    const std::string unit1 = skelda::translator::write_unit_source(input, skelda::translator::plan_unit(input, 1), "n");
    EXPECT_EQ(unit1.find("cg::chain("), std::string::npos);
    EXPECT_NE(unit1.find("if (cg::register_call(runtime, ctx, 0x0880C040u, view) && ctx.pc == 0x0880800Cu)"),
              std::string::npos);
}

TEST_F(ChainTest, DirectCallStartsAtTheBlockAndGoesOnAfterTheReturn) {
    rt().count_dispatches = true;
    enter(CH_CALLER);
    EXPECT_FALSE(rt().stopped()) << rt().stop_reason();
    EXPECT_EQ(ctx().gpr[2], 1u);  // the callee ran with the delay slot's a0
    EXPECT_EQ(ctx().gpr[3], 1u);  // the caller went on
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_EQ(rt().chain_depth, 0u);
    EXPECT_EQ(rt().chained_calls, 1u);
    EXPECT_EQ(rt().counted_calls, 1u);
    EXPECT_TRUE(g_slots.empty());
}

TEST_F(ChainTest, DepthAtTheLimitEndsTheActivationOnTheTarget) {
    for (const uint32_t limit : {0u, 5u}) {
        rt().chain_depth = limit;
        rt().chain_depth_limit = limit;
        ctx().gpr[2] = ctx().gpr[3] = 0;
        enter(CH_CALLER);
        EXPECT_EQ(ctx().pc, CH_ADD);
        EXPECT_EQ(ctx().gpr[31], CH_CALLER_RETURN);
        EXPECT_EQ(ctx().gpr[4], 1u);
        EXPECT_EQ(ctx().gpr[2] + ctx().gpr[3], 0u);
        EXPECT_EQ(rt().chain_depth, limit);
        // A tail transfer likewise.
        enter(CH_TAIL);
        EXPECT_EQ(ctx().pc, CH_ADD);
        EXPECT_EQ(ctx().gpr[31], kReturn);
    }
    EXPECT_TRUE(g_slots.empty());
}

struct RouteCase {
    const char* name;
    bool taken_out, hooks, table_off;
    const char* slot;
    uint32_t went_on;  // v1 afterwards
};

class ChainRouteTest : public ChainTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(ChainRouteTest, RuntimeServicesTakeTheCallWhenTheDirectCallMayNotBeUsed) {
    const RouteCase& c = GetParam();
    rt().unit_blocked[2] = c.taken_out ? 1 : 0;
    corvane::g_corpus_process.slow_chaining = c.hooks ? 1 : 0;
    if (c.table_off)
        rt().units_uniform = false;
    enter(CH_CALLER);
    ASSERT_EQ(g_slots.size(), 1u);
    EXPECT_EQ(g_slots[0], c.slot);
    EXPECT_EQ(ctx().gpr[3], c.went_on);
    EXPECT_EQ(ctx().pc, c.went_on != 0 ? kReturn : CH_ADD);
    EXPECT_EQ(rt().chain_depth, 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, ChainRouteTest,
                         testing::Values(RouteCase{"TakenOutUnit", true, false, false, "1 0x0880C040", 1},
                                         RouteCase{"ChainedCallHooks", false, true, false, "2 2 0x0880C040", 1},
                                         // The runtime refuses a unit without its table: the dispatch loop goes on.
                                         RouteCase{"FastTableOff", false, false, true, "2 2 0x0880C040", 0}),
                         [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(ChainTest, CalleeThatCallsAnImportStubEndsItsCaller) {
    enter(CH_CALLER_OF_STUB);
    EXPECT_EQ(ctx().pc, exit_stub());
    EXPECT_EQ(ctx().gpr[3], 0u);
    EXPECT_EQ(rt().chain_depth, 0u);
    EXPECT_FALSE(rt().stopped());  // the dispatch loop, not the chain, calls the stub
}

TEST_F(ChainTest, RegisterCallsGoThroughSlotOneEvenIntoTheirOwnUnit) {
    for (const uint32_t target : {CH_ADD, CH_MAIN}) {
        g_slots.clear();
        ctx().gpr[3] = 0;
        ctx().gpr[5] = target;
        enter(CH_JALR_A1);
        EXPECT_EQ(g_slots, std::vector<std::string>{"1 " + corvane::hex32(target)});
        EXPECT_EQ(ctx().gpr[3], 1u);
        EXPECT_EQ(ctx().pc, kReturn);
    }
    // No translated code at the target: refused, and the activation ends there.
    ctx().gpr[3] = 0;
    ctx().gpr[5] = 0x09000000;
    enter(CH_JALR_A1);
    EXPECT_EQ(ctx().pc, 0x09000000u);
    EXPECT_EQ(ctx().gpr[31], CH_JALR_RETURN);
    EXPECT_EQ(ctx().gpr[3], 0u);
}

TEST_F(ChainTest, TailTransferEndsWithWhatTheCalleeLeft) {
    ctx().gpr[2] = 0;
    enter(CH_TAIL);
    EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_EQ(ctx().gpr[31], kReturn);
    EXPECT_EQ(rt().chain_depth, 0u);
}

TEST_F(ChainTest, StarvationCheckRunsOnceTheBudgetIsUsedUp) {
    corvane::set_runtime_starvation_hook(counting_hook, 20000);
    rt().dispatch_work = 19998;
    enter(CH_CALLER);
    EXPECT_TRUE(g_slots.empty());
    EXPECT_EQ(rt().dispatch_work, 19999u);
    enter(CH_CALLER);
    EXPECT_EQ(g_slots, std::vector<std::string>{"3 " + corvane::hex32(CH_CALLER_RETURN)});
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(rt().dispatch_work, 0u);
    EXPECT_EQ(ctx().gpr[3], 2u);  // the same thread: the caller went on both times
    // Without a hook the budget is 0: nothing is counted or checked.
    corvane::set_runtime_starvation_hook(nullptr, 0);
    rt().dispatch_work = 19999;
    recurse(10);
    EXPECT_EQ(ctx().gpr[2], 10u);
    EXPECT_EQ(rt().dispatch_work, 19999u);
    EXPECT_EQ(g_slots.size(), 1u);
}

TEST_F(ChainTest, ThreadSwitchInTheStarvationHookUnwindsEveryLevel) {
    corvane::set_runtime_starvation_hook(switching_hook, 20000);
    rt().dispatch_work = 19999;
    recurse(6);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(g_slots.size(), 1u);
    EXPECT_EQ(ctx().gpr[2], 0u);  // no caller went on
    EXPECT_EQ(ctx().pc, CH_RECURSE_B_RETURN);  // the innermost call was made in unit 2
    EXPECT_TRUE(rt().thread_switched);
    EXPECT_EQ(rt().dispatch_work, 5u);  // the five outer levels still count their calls
    EXPECT_EQ(rt().chain_depth, 0u);
}

TEST_F(ChainTest, ExceptionInAChainRestoresTheChainDepth) {
    // The innermost level loads from outside guest memory.
    EXPECT_THROW(recurse(3, 0x10), corvane::Error);
    EXPECT_EQ(rt().chain_depth, 0u);
    rt().chain_depth = 2;
    EXPECT_THROW(recurse(3, 0x10), corvane::Error);
    EXPECT_EQ(rt().chain_depth, 2u);
}

TEST_F(ChainTest, LargestChainDepthFitsTheHostStack) {
    rt().chain_depth_limit = 4096;
    corvane::AotFastView view = rt().view;
    view.slow_paths = &kFrameSlowPaths;
    g_frames.clear();
    const uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    ctx().gpr[2] = 0;
    ctx().gpr[4] = 4096;
    ctx().gpr[5] = 0x04000000;  // VRAM: the slow load notes the host frame at the bottom
    enter(CH_RECURSE_A, view);
    EXPECT_EQ(ctx().gpr[2], 4096u);
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_EQ(rt().chain_depth, 0u);
    ASSERT_EQ(g_frames.size(), 1u);
    const uintptr_t per_level = (top - g_frames[0]) / 4096;
    std::printf("[chain] host stack per chained level: %zu bytes, %zu KiB for 4096 levels\n",
                static_cast<size_t>(per_level), static_cast<size_t>((top - g_frames[0]) / 1024));
    EXPECT_LT(per_level, 1024u);
}

TEST_F(ChainTest, WholeProgramRunsUnderTheDispatchLoop) {
    corvane::set_runtime_starvation_hook(nullptr, 0);
    const RunOutcome out = program.run();
    EXPECT_EQ(out.stop_reason, kExitReason);
}

// Run in processes of their own with CORVANE_NO_CHAIN or CORVANE_CHAIN_DEPTH set.
class ChainEnvironment : public ChainTest {};

TEST_F(ChainEnvironment, LimitFollowsTheEnvironment) {
    uint32_t limit = 48;
    if (const char* depth = std::getenv("CORVANE_CHAIN_DEPTH"))
        limit = static_cast<uint32_t>(std::strtoul(depth, nullptr, 0));
    if (std::getenv("CORVANE_NO_CHAIN") != nullptr)
        limit = 0;
    EXPECT_EQ(rt().chain_depth_limit, limit);
    recurse(2);
    // Limit 0: the first call ends on recurse_b; limit 1: the second on recurse_a.
    if (limit == 0)
        EXPECT_EQ(ctx().pc, CH_RECURSE_B);
    else if (limit == 1)
        EXPECT_EQ(ctx().pc, CH_RECURSE_A);
    else
        EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_EQ(rt().chain_depth, 0u);
}

}  // namespace
