// The dispatch loop with hand-written stand-ins for translated functions and
// units: lookup order, fallbacks, chaining and its depth, starvation
// accounting, stops, the error extension and the loop's switches.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_fixture.h"

using namespace corvane;
using corvane_test::RuntimeTest;
using corvane_test::ScopedEnv;

namespace {

// The base address most tests register at. Several expected messages spell it out as 0x08804000
// plus an offset, so changing this value also means changing those strings.
constexpr uint32_t kBase = 0x08804000;

// --- Stand-ins for translated code (plain functions, as the corpus registers) ---

int g_ran = 0;
// The PC at entry to each recorded dispatch, in order. Stopper does not write here, so a dispatch
// that ends in it is not part of the size a test expects.
std::vector<uint32_t> g_seen_pcs;
// The heartbeat hook is given a count and a PC but no runtime, so the test that registers a unit
// from that hook passes the runtime through here. It must be set before the run starts.
Runtime* g_runtime_for_heartbeat = nullptr;

// Moves one word per dispatch, so after n dispatches from a start address the next PC is start + 4
// * n. Many expected stop reasons rest on this.
void advance(CorpusRuntime&, AllegrexContext& ctx) {
    g_seen_pcs.push_back(ctx.pc);
    ctx.pc += 4;
}
// This and word_fn leave different marks in g_ran, 1 and 2, which is how a test tells whether the
// unit table or the function lookup answered.
void unit_fn(CorpusRuntime&, AllegrexContext& ctx) { g_ran = 1; ctx.pc = 0; }
void word_fn(CorpusRuntime&, AllegrexContext& ctx) { g_ran = 2; ctx.pc = 0; }
// Leaves the PC as it was, which is the condition the strict progress check looks for.
void stuck(CorpusRuntime&, AllegrexContext&) {}
// The cast holds because the objects these tests run are Runtime instances. The PC still moves on
// after the stop, so the loop has to end because of the stop and not for lack of progress.
void stopper(CorpusRuntime& rt, AllegrexContext& ctx) {
    static_cast<Runtime&>(rt).stop("game exit");
    ctx.pc += 4;
}
// Moves the PC before throwing, so the extended message must show two different addresses: the one
// dispatched and the guest PC at the throw.
void throws_error(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.pc = 0x08804444;
    throw Error("boom");
}
void throws_plain(CorpusRuntime&, AllegrexContext&) { throw std::runtime_error("plain"); }
// Fills the entry argument of register_generated_unit in tests that go through the dispatch loop,
// which calls the thunk.
void unit_entry_unused(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&) {}

// Gives each word its own entry, so a run can start at or pass through all of them. The range must
// cover the dispatches a test expects, or the run ends early at an address with no function.
void register_advance(Runtime& rt, uint32_t start, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i)
        rt.register_function(start + 4 * i, advance, "recomp_unit_advance");
}

// Turns an Error into its text so that tests can compare it. Exceptions of other types pass
// through, and a run without an error gives a marker text that makes the comparison fail readably.
std::string run_error(Runtime& rt, uint32_t pc, uint64_t max) {
    try {
        rt.run(pc, max);
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

class DispatchLoopTest : public RuntimeTest {
protected:
    // Resets just the two globals shared by most tests. The other counters keep their values from
    // test to test, so a test that checks one has to zero it first.
    void SetUp() override {
        RuntimeTest::SetUp();
        g_ran = 0;
        g_seen_pcs.clear();
    }
};

// --- Run, limit and stops ---

TEST_F(DispatchLoopTest, LimitStopsWithTheNextPc) {
    register_advance(rt(), kBase, 16);
    // Ten dispatches of 4 bytes end at kBase + 0x28, the address in the reason below. Sixteen
    // words are registered, so the limit ends the run and not a missing function.
    rt().run(kBase, 10);
    EXPECT_EQ(g_seen_pcs.size(), 10u);
    EXPECT_TRUE(rt().stopped());
    EXPECT_EQ(rt().stop_reason(), "Dispatch limit reached at 0x08804028");
}

// Raises SIGINT from inside a dispatch, as a Ctrl+C lands in the middle of guest code.
void interrupting(CorpusRuntime&, AllegrexContext& ctx) {
    g_seen_pcs.push_back(ctx.pc);
    // The PC is recorded before it is counted, so the first visit finds exactly one entry and
    // raises the signal, while a later visit would find two or more.
    if (std::count(g_seen_pcs.begin(), g_seen_pcs.end(), ctx.pc) == 1)
        std::raise(SIGINT);  // once: a second would end the process
    ctx.pc += 4;
}

void back_to_start(CorpusRuntime&, AllegrexContext& ctx) { ctx.pc = kBase; }

TEST_F(DispatchLoopTest, CtrlCStopsTheRunBeforeTheNextDispatchAndASecondEndsTheProcess) {
    // Installs process-wide handlers, which is why the test puts the default ones back at its end.
    install_stop_signal_handlers();
    // A loop that never stops on its own.
    register_advance(rt(), kBase, 16);
    // Replaces the advance function registered at this word. The loop is then +0, +4, +8 and so on
    // up to +60, and the function at +64 sends it back to kBase.
    rt().register_function(kBase + 8, interrupting, "interrupting");
    rt().register_function(kBase + 64, back_to_start, "back_to_start");
    rt().run(kBase, 1'000'000);
    // Drops the pending request, so that the second run and the exit check below both begin
    // without an earlier signal.
    clear_stop_request();
    EXPECT_EQ(g_seen_pcs.size(), 3u);  // the dispatch that saw the signal is the last
    EXPECT_TRUE(rt().stopped());
    EXPECT_EQ(rt().stop_reason(), "interrupted (SIGINT)");
    // A run that stopped on its own keeps its own reason.
    rt().register_function(kBase + 12, stopper, "stopper");
    rt().run(kBase + 12, 1000);
    EXPECT_EQ(rt().stop_reason(), "game exit");
    // The statement runs in a child process, so the exit does not end the test program. SIGTERM is
    // taken as the first request and SIGINT as the second, and the exit code comes from the second
    // one.
    EXPECT_EXIT(
        {
            std::raise(SIGTERM);
            std::raise(SIGINT);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
    // Without this, later tests in the same process would still run with the stop handlers in
    // place.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

TEST_F(DispatchLoopTest, ZeroLimitRunsNothingAndDoesNotStop) {
    register_advance(rt(), kBase, 1);
    // Leaves a stop behind on purpose: run must clear it and its reason even when the limit lets
    // nothing execute, and must still set the PC to the start address.
    rt().stop("left over");
    rt().run(kBase, 0);
    EXPECT_TRUE(g_seen_pcs.empty());
    EXPECT_FALSE(rt().stopped());
    EXPECT_EQ(rt().stop_reason(), "");
    EXPECT_EQ(ctx().pc, kBase);
}

TEST_F(DispatchLoopTest, EarlierStopKeepsItsReason) {
    register_advance(rt(), kBase, 2);
    rt().register_function(kBase + 8, stopper, "recomp_unit_stop");
    // These words would be reached if the loop went on after the stop, and g_seen_pcs would then
    // hold more than the two entries from +0 and +4.
    register_advance(rt(), kBase + 12, 4);
    rt().run(kBase, 100);
    EXPECT_EQ(rt().stop_reason(), "game exit");
    EXPECT_EQ(g_seen_pcs.size(), 2u);
    // Outside a run the latest stop replaces the reason, unlike the limit, which does not
    // overwrite the reason of a stop made during the run.
    rt().stop("first");
    rt().stop("second");
    EXPECT_EQ(rt().stop_reason(), "second");
}

// --- Lookup order ---

TEST_F(DispatchLoopTest, UnitTableComesFirstThenFunctionLookup) {
    // Unit i covers the 0x4000 bytes from kBase + i * 0x4000. The word function registered at
    // kBase below does not displace unit 0, so the first case still expects 1.
    rt().register_generated_unit(0, kBase, 0x4000, unit_fn, unit_entry_unused);
    rt().register_generated_unit(1, kBase + 0x4000, 0x4000, unit_fn, unit_entry_unused);
    rt().register_function(kBase, word_fn, "recomp_unit_w");
    rt().register_function(kBase - 0x4000, word_fn, "recomp_unit_w");         // below the base
    rt().register_function(kBase + 512 * 0x4000, word_fn, "recomp_unit_w");   // 512 strides up
    rt().register_function(kBase + 0x4000, word_fn, "HostHook");              // takes unit 1 out
    struct Case {
        uint32_t pc;
        int ran;
    };
    // 0x88804000 differs from kBase in the top bit alone and must reach the same unit. kBase +
    // 0x3FFC is the last word of unit 0, while the cases expecting 2 lie outside the table's range
    // or where the unit was taken out.
    const Case cases[] = {
        {kBase, 1},          {0x88804000, 1},           {kBase + 0x3FFC, 1},
        {kBase - 0x4000, 2}, {kBase + 512 * 0x4000, 2}, {kBase + 0x4000, 2},
    };
    for (const Case& c : cases) {
        g_ran = 0;
        rt().run(c.pc, 1);
        EXPECT_EQ(g_ran, c.ran) << hex32(c.pc);
        EXPECT_EQ(rt().stop_reason(), "Dispatch limit reached at 0x00000000");
    }
}

int g_missing_calls = 0;
// Registers a function at the missing address and reports success, so the loop looks again and
// runs it within the same dispatch: a limit of 1 is enough for g_ran to become 2.
bool missing_registers(Runtime& rt, AllegrexContext&, uint32_t pc) {
    ++g_missing_calls;
    rt.register_function(pc, word_fn, "recomp_unit_late");
    return true;
}
// Reports success without registering anything. The loop must check that a function is really
// there, and must not ask again and again.
bool missing_claims_only(Runtime&, AllegrexContext&, uint32_t) {
    ++g_missing_calls;
    return true;
}
bool missing_declines(Runtime&, AllegrexContext&, uint32_t) {
    ++g_missing_calls;
    return false;
}
int g_post_dispatch_calls = 0;
void count_post_dispatch(Runtime&, AllegrexContext&, uint32_t, int32_t) { ++g_post_dispatch_calls; }

TEST_F(DispatchLoopTest, MissingFunctionHookThenNothing) {
    struct Case {
        MissingFunctionHook hook;
        int ran;
        bool no_function_stop;
    };
    const Case cases[] = {
        {missing_registers, 2, false},
        {missing_claims_only, 0, true},
        {missing_declines, 0, true},
        {nullptr, 0, true},
    };
    for (const Case& c : cases) {
        // Each case needs its own runtime: the function that the first hook registers at
        // 0x09000000 would otherwise be found by the later cases, and their hooks would not be
        // asked.
        Runtime runtime(corvane_test::kRam32);
        set_runtime_missing_function_hook(c.hook);
        set_runtime_post_dispatch_hook(count_post_dispatch);
        g_ran = 0;
        g_missing_calls = 0;
        g_post_dispatch_calls = 0;
        runtime.run(0x09000000, 1);
        EXPECT_EQ(g_ran, c.ran);
        EXPECT_EQ(g_missing_calls, c.hook != nullptr ? 1 : 0);
        if (c.no_function_stop) {
            EXPECT_EQ(runtime.stop_reason(), "No recompiled function registered at 0x09000000");
            // Nothing was dispatched, so there is no dispatch for the post hook to follow.
            EXPECT_EQ(g_post_dispatch_calls, 0);
        }
    }
}

// --- Interpreter fallback (a stand-in in place of the interpreter) ---

uint32_t g_interpret_result = 0;
int g_interpret_calls = 0;
// Starts at 99 so that a 0 seen by the test must have come from a call.
uint64_t g_interpret_budget = 99;
size_t g_report_top = 0;
bool interpreter_on() { return true; }
bool interpreter_off() { return false; }
// Moves one word and returns whatever the test chose. Results 0, 1 and 2 let the loop go on, while
// 3 makes it treat the address as having no translation.
uint32_t interpret_step(Runtime&, AllegrexContext& ctx, uint64_t budget) {
    ++g_interpret_calls;
    g_interpret_budget = budget;
    ctx.pc += 4;
    return g_interpret_result;
}
// Moves the PC first, so the message must tell the start of interpretation, 0x09000000, from the
// guest PC, 0x09000008.
uint32_t interpret_throws(Runtime&, AllegrexContext& ctx, uint64_t) {
    ctx.pc += 8;
    throw Error("Guest memory access outside PSP RAM/EDRAM at 0x00000000");
}
void report_stats(size_t top) { g_report_top = top; }
int g_pre_dispatch_calls = 0;
void count_pre_dispatch(Runtime&, AllegrexContext&, uint32_t, int32_t) { ++g_pre_dispatch_calls; }

TEST_F(DispatchLoopTest, InterpreterRunsWhatHasNoTranslation) {
    InterpreterServices services;
    services.enabled = interpreter_on;
    services.interpret = interpret_step;
    services.report_stats = report_stats;
    set_interpreter_services(services);
    set_runtime_pre_dispatch_hook(count_pre_dispatch);
    g_pre_dispatch_calls = 0;
    g_interpret_calls = 0;
    g_report_top = 0;
    // A marker value: finding it unchanged after the runs proves that interpreted dispatches did
    // not write it.
    set_runtime_dispatch_pc(0x12345678);

    // Each of the three results gets a run of three steps, which gives nine calls in all and a
    // next PC of 0x09000000 + 3 * 4 = 0x0900000C.
    for (uint32_t result : {0u, 1u, 2u}) {
        g_interpret_result = result;
        rt().run(0x09000000, 3);
        EXPECT_EQ(rt().stop_reason(), "Dispatch limit reached at 0x0900000C");
    }
    EXPECT_EQ(g_interpret_calls, 9);
    EXPECT_EQ(g_interpret_budget, 0u);  // the configured budget
    EXPECT_EQ(g_report_top, 20u);
    // Interpreted dispatches write no dispatch PC and call no dispatch hook.
    EXPECT_EQ(runtime_dispatch_pc(), 0x12345678u);
    EXPECT_EQ(g_pre_dispatch_calls, 0);

    g_interpret_result = 3;  // start PC not mapped
    // The step moves the PC to 0x09000004 before it returns 3, yet the reason must name
    // 0x09000000, the address the loop tried to dispatch.
    rt().run(0x09000000, 3);
    EXPECT_EQ(rt().stop_reason(), "No recompiled function registered at 0x09000000");

    // The interpret function stays set, so the call count of 0 shows that the loop asks whether
    // the interpreter is enabled before it uses it.
    services.enabled = interpreter_off;
    set_interpreter_services(services);
    g_interpret_calls = 0;
    rt().run(0x09000000, 3);
    EXPECT_EQ(g_interpret_calls, 0);
    EXPECT_EQ(rt().stop_reason(), "No recompiled function registered at 0x09000000");
}

TEST_F(DispatchLoopTest, InterpreterErrorIsExtendedWithTheGuestState) {
    InterpreterServices services;
    services.enabled = interpreter_on;
    services.interpret = interpret_throws;
    set_interpreter_services(services);
    ctx().gpr[reg::a0] = 1;
    ctx().gpr[reg::a1] = 2;
    ctx().gpr[reg::sp] = 0x09FFFF00;
    ctx().gpr[reg::ra] = 0x08804444;
    const std::string text = run_error(rt(), 0x09000000, 5);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. It stops at the first register of the dump, and the dump's values are checked in the
    // test for translated code.
    EXPECT_EQ(text.rfind("Guest memory access outside PSP RAM/EDRAM at 0x00000000 while interpreting "
                         "from 0x09000000 guest_pc=0x09000008 (a0=0x00000001, a1=0x00000002, "
                         "sp=0x09FFFF00, ra=0x08804444)\n  gpr:\n    zero=",
                         0),
              0u)
        << text;
}

// --- Errors thrown by translated code ---

TEST_F(DispatchLoopTest, ErrorLeavesTheLoopWithNameRegistersAndDump) {
    // Every byte of a register holds its own index, for example register 4 (a0) is 0x04040404 and
    // register 31 (ra) is 0x1F1F1F1F, so a swapped name or value shows up in the dump.
    for (unsigned i = 0; i < 32; ++i)
        ctx().gpr[i] = i * 0x01010101;
    rt().register_function(kBase, throws_error, "recomp_unit_recomp_unit_0000");
    EXPECT_EQ(run_error(rt(), kBase, 5),
              "boom while executing recomp_unit_recomp_unit_0000 dispatch=0x08804000 "
              "guest_pc=0x08804444 (a0=0x04040404, a1=0x05050505, a2=0x06060606, a3=0x07070707, "
              "sp=0x1D1D1D1D, ra=0x1F1F1F1F)"
              "\n  gpr:"
              "\n    zero=0x00000000 at=0x01010101 v0=0x02020202 v1=0x03030303 a0=0x04040404 "
              "a1=0x05050505 a2=0x06060606 a3=0x07070707"
              "\n    t0=0x08080808 t1=0x09090909 t2=0x0A0A0A0A t3=0x0B0B0B0B t4=0x0C0C0C0C "
              "t5=0x0D0D0D0D t6=0x0E0E0E0E t7=0x0F0F0F0F"
              "\n    s0=0x10101010 s1=0x11111111 s2=0x12121212 s3=0x13131313 s4=0x14141414 "
              "s5=0x15151515 s6=0x16161616 s7=0x17171717"
              "\n    t8=0x18181818 t9=0x19191919 k0=0x1A1A1A1A k1=0x1B1B1B1B gp=0x1C1C1C1C "
              "sp=0x1D1D1D1D fp=0x1E1E1E1E ra=0x1F1F1F1F"
              "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)");
}

TEST_F(DispatchLoopTest, ErrorAtAnUnnamedUnitAddressSaysUnknown) {
    // A unit is registered without a name, so the message has none to print. The dispatch address
    // is the word asked for, kBase + 8, and not the start of the unit.
    rt().register_generated_unit(0, kBase, 0x4000, throws_error, unit_entry_unused);
    const std::string text = run_error(rt(), kBase + 8, 5);
    EXPECT_EQ(text.rfind("boom while executing unknown dispatch=0x08804008 guest_pc=0x08804444 (", 0),
              0u)
        << text;
}

TEST_F(DispatchLoopTest, OtherExceptionsPassUnchanged) {
    rt().register_function(kBase, throws_plain, "recomp_unit_plain");
    try {
        rt().run(kBase, 5);
        // Reached if nothing was thrown. The Error handler comes before the general one so that an
        // exception the loop had turned into an Error is reported as a failure.
        FAIL();
    } catch (const Error&) {
        FAIL() << "extended";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "plain");
    }
}

// --- Chaining ---

constexpr uint32_t kChainPc = 0x08804100;
// Where a refused chain leaves the PC. No function is registered here, and none is needed, because
// the single allowed dispatch is over by then.
constexpr uint32_t kExitPc = 0x08900000;
int g_chain_calls = 0;
int g_chain_refused = 0;
uint32_t g_max_depth = 0;

// Chains into itself until refused, as a translated recursive call would.
void chain_self(CorpusRuntime& rt, AllegrexContext& ctx) {
    ++g_chain_calls;
    // The depth is 0 in the function the loop dispatched and one higher in each nested call. The
    // greatest depth is therefore one less than the number of calls.
    g_max_depth = std::max(g_max_depth, rt.chain_depth);
    // The target of a chained call is taken from the PC, so it has to be set before the call.
    ctx.pc = kChainPc;
    if (!rt.api->chained_call(rt, ctx, nullptr)) {
        ++g_chain_refused;
        EXPECT_EQ(ctx.pc, kChainPc);  // nothing ran
        ctx.pc = kExitPc;
    }
}

TEST(Chaining, DepthLimitFromTheEnvironment) {
    struct Case {
        const char* depth;
        const char* no_chain;
        int calls;
    };
    // With a depth of 5 the loop's dispatch runs at depth 0, five nested calls run at depths 1 to
    // 5, and the next attempt is refused, which makes 6 calls. The first case shows a default
    // limit of 48, and the last shows that CORVANE_NO_CHAIN turns chaining off even when its value
    // is "0".
    const Case cases[] = {{nullptr, nullptr, 49}, {"4096", nullptr, 4097}, {"0", nullptr, 1},
                          {"5", nullptr, 6},      {nullptr, "0", 1}};
    for (const Case& c : cases) {
        ScopedEnv depth("CORVANE_CHAIN_DEPTH", c.depth);
        ScopedEnv no_chain("CORVANE_NO_CHAIN", c.no_chain);
        // This is a plain TEST without the fixture, so it clears the process-wide hooks itself.
        corvane_test::clear_runtime_hooks();
        Runtime runtime(corvane_test::kRam32);
        runtime.register_function(kChainPc, chain_self, "recomp_unit_chain");
        g_chain_calls = g_chain_refused = 0;
        g_max_depth = 0;
        // A limit of 1 covers the whole nest, up to 4097 functions in the second case, because
        // chained calls do not count towards the dispatch limit.
        runtime.run(kChainPc, 1);
        EXPECT_EQ(g_chain_calls, c.calls) << (c.depth ? c.depth : "default");
        EXPECT_EQ(g_chain_refused, 1);
        EXPECT_EQ(g_max_depth, static_cast<uint32_t>(c.calls - 1));
        EXPECT_EQ(runtime.chain_depth, 0u);
        EXPECT_EQ(runtime.stop_reason(), "Dispatch limit reached at 0x08900000");
    }
}

void chain_to_thrower(CorpusRuntime& rt, AllegrexContext& ctx) {
    ctx.pc = kChainPc + 4;
    rt.api->chained_call(rt, ctx, nullptr);
}

TEST_F(DispatchLoopTest, ThrowingCalleeRestoresTheDepth) {
    rt().register_function(kChainPc, chain_to_thrower, "recomp_unit_a");
    rt().register_function(kChainPc + 4, throws_error, "recomp_unit_b");
    ctx().pc = kChainPc + 4;
    // A depth other than 0 tells restoring the old value from resetting it to 0.
    rt().chain_depth = 3;
    EXPECT_THROW(rt().invoke_chained_call(ctx(), nullptr), Error);
    EXPECT_EQ(rt().chain_depth, 3u);
    rt().chain_depth = 0;
    const std::string text = run_error(rt(), kChainPc, 5);
    // The thrower is recomp_unit_b, but the message names recomp_unit_a, because the text is added
    // by the loop for the function it dispatched and not by the chained call.
    EXPECT_EQ(text.rfind("boom while executing recomp_unit_a dispatch=0x08804100 ", 0), 0u) << text;
    EXPECT_EQ(rt().chain_depth, 0u);
}

TEST_F(DispatchLoopTest, OnlyUnitFunctionsAreChainTargets) {
    rt().register_function(kChainPc, word_fn, "IoFileMgrForUser::0x6A638D83");
    // The four addresses hold a function whose name does not mark it as a unit's, nothing at all,
    // an unaligned word and an address far below the registered code. Each refusal must leave the
    // PC alone, so the caller can still hand the target to the loop.
    for (uint32_t pc : {kChainPc, kChainPc + 4, kChainPc + 2, 0x04000000u}) {
        ctx().pc = pc;
        EXPECT_FALSE(rt().invoke_chained_call(ctx(), nullptr)) << hex32(pc);
        EXPECT_EQ(ctx().pc, pc);
    }
    EXPECT_EQ(g_ran, 0);
}

int g_thunk_calls = 0;
int g_entry_calls = 0;
uint16_t g_entry_block = 99;
const AotFastView* g_entry_view = nullptr;
void thunk_fn(CorpusRuntime&, AllegrexContext&) { ++g_thunk_calls; }
void entry_fn(CorpusRuntime&, AllegrexContext&, uint16_t block, AotFastView& view) {
    ++g_entry_calls;
    g_entry_block = block;
    g_entry_view = &view;
}

TEST_F(DispatchLoopTest, ChainedUnitsUseTheEntryWithAViewElseTheThunk) {
    g_thunk_calls = g_entry_calls = 0;  // the chain hook test calls the thunk too
    rt().register_generated_unit(0, kBase, 0x4000, thunk_fn, entry_fn);
    // A separate copy lets the test prove by address that the entry receives the caller's view and
    // not the runtime's own.
    AotFastView copy = rt().view;
    ctx().pc = kBase + 0x10;
    EXPECT_TRUE(rt().invoke_chained_call(ctx(), &copy));
    EXPECT_EQ(g_entry_calls, 1);
    EXPECT_EQ(g_entry_block, 0u);
    EXPECT_EQ(g_entry_view, &copy);
    // Neither callee moves the PC, so it still points into unit 0 here. Without a view the entry
    // cannot be called, and the thunk runs in its place.
    EXPECT_TRUE(rt().invoke_chained_call(ctx(), nullptr));
    EXPECT_EQ(g_thunk_calls, 1);
    EXPECT_TRUE(rt().api->chained_unit(rt(), ctx(), 0, &copy));
    EXPECT_EQ(g_entry_calls, 2);
    EXPECT_FALSE(rt().api->chained_unit(rt(), ctx(), 1, &copy));    // no thunk there
    // Index 512 is one past the last unit slot, so it must be refused before the table is read.
    EXPECT_FALSE(rt().api->chained_unit(rt(), ctx(), 512, &copy));
    // A depth equal to the limit already refuses the call, although unit 0 has an entry and a view
    // is given.
    rt().chain_depth = rt().chain_depth_limit;
    EXPECT_FALSE(rt().api->chained_unit(rt(), ctx(), 0, &copy));
    rt().chain_depth = 0;
}

std::vector<std::pair<uint32_t, uint32_t>> g_chain_hook_calls;
void record_chain_hook(Runtime&, AllegrexContext&, uint32_t target, uint32_t depth) {
    g_chain_hook_calls.emplace_back(target, depth);
}

TEST_F(DispatchLoopTest, ChainHooksSeeTargetAndDepthAndTurnOnSlowChaining) {
    rt().register_generated_unit(0, kBase, 0x4000, thunk_fn, entry_fn);
    g_chain_hook_calls.clear();
    set_runtime_pre_chained_call_hook(record_chain_hook);
    set_runtime_post_chained_call_hook(record_chain_hook);
    // Setting the chain hooks must raise this process-wide flag.
    EXPECT_EQ(g_corpus_process.slow_chaining, 1u);
    rt().chain_depth = 2;
    ctx().pc = kBase + 0x20;
    EXPECT_TRUE(rt().invoke_chained_call(ctx(), nullptr));
    // Both hooks report the caller's depth of 2, not the callee's 3, so the pre hook runs before
    // the depth is raised and the post hook after it is restored.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{kBase + 0x20, 2}, {kBase + 0x20, 2}};
    EXPECT_EQ(g_chain_hook_calls, expected);
    EXPECT_EQ(rt().chain_depth, 2u);
    rt().chain_depth = 0;
}

// --- Starvation accounting ---

int g_starvation_calls = 0;
void starvation_count(Runtime&, AllegrexContext&) { ++g_starvation_calls; }
void starvation_switch(Runtime&, AllegrexContext&) {
    ++g_starvation_calls;
    // Giving the running thread a new uid is how these tests imitate a thread switch.
    set_runtime_thread_identity(runtime_thread_uid() + 1, "next");
}
// Ends with the uid it began with, so comparing uids alone would miss that another thread ran in
// between.
void starvation_away_and_back(Runtime&, AllegrexContext&) {
    ++g_starvation_calls;
    const int32_t uid = runtime_thread_uid();
    set_runtime_thread_identity(uid + 1, "other");
    set_runtime_thread_identity(uid, "back");
}
bool g_switched_seen = false;
void note_switched(CorpusRuntime& rt, AllegrexContext& ctx) {
    // Keeps a true value once seen, so one look after the run covers all its dispatches.
    g_switched_seen = g_switched_seen || rt.thread_switched;
    ctx.pc += 4;
}

TEST_F(DispatchLoopTest, DispatchWorkReachesTheHookEveryBudget) {
    register_advance(rt(), kBase, 16);
    g_starvation_calls = 0;
    set_runtime_starvation_hook(starvation_count, 3);
    EXPECT_EQ(g_corpus_process.starvation_budget, 3u);
    rt().run(kBase, 10);
    // With a budget of 3, the checks come after dispatches 3, 6 and 9, and the tenth leaves 1 unit
    // of work counted.
    EXPECT_EQ(g_starvation_calls, 3);
    EXPECT_EQ(rt().dispatch_work, 1u);
    EXPECT_FALSE(rt().thread_switched);
}

TEST_F(DispatchLoopTest, WithoutAHookNoWorkIsCounted) {
    register_advance(rt(), kBase, 16);
    set_runtime_starvation_hook(starvation_count, 0);  // a zero interval stores no hook
    EXPECT_EQ(runtime_hooks().starvation, nullptr);
    EXPECT_EQ(g_corpus_process.starvation_budget, 0u);
    // An interval without a hook is the opposite case and must also leave the budget at 0, which
    // is what turns the counting off.
    set_runtime_starvation_hook(nullptr, 5);
    EXPECT_EQ(g_corpus_process.starvation_budget, 0u);
    rt().run(kBase, 10);
    EXPECT_EQ(rt().dispatch_work, 0u);
    rt().dispatch_work = 7;
    // With no hook the check answers true, meaning no switch, and leaves the work counter
    // untouched.
    EXPECT_TRUE(rt().api->starvation_check(rt(), ctx()));
    EXPECT_EQ(rt().dispatch_work, 7u);
}

TEST_F(DispatchLoopTest, ThreadSwitchAtTheCheckIsSeenAndClearedPerDispatch) {
    for (uint32_t i = 0; i < 8; ++i)
        rt().register_function(kBase + 4 * i, note_switched, "recomp_unit_n");
    g_switched_seen = false;
    g_starvation_calls = 0;
    set_runtime_starvation_hook(starvation_switch, 4);
    rt().run(kBase, 4);
    EXPECT_EQ(g_starvation_calls, 1);
    EXPECT_TRUE(rt().thread_switched);  // the check after the 4th dispatch
    // The first run's check used up its 4 units of work, so these 3 dispatches do not reach
    // another check. The flag left over from the first run must be gone before the first of them
    // starts.
    rt().run(kBase, 3);
    EXPECT_FALSE(g_switched_seen);      // cleared before every dispatch
    EXPECT_FALSE(rt().thread_switched);
}

TEST_F(DispatchLoopTest, StarvationBoundaryAnswersFalseAfterAnySwitch) {
    struct Case {
        StarvationHook hook;
        uint64_t work_before;
        bool result;
        uint64_t work_after;
    };
    // Each check takes one budget of 5 off the counter: 7 becomes 2, and 2 stops at 0 where a
    // plain unsigned subtraction would wrap. The answer is false when a switch happened during the
    // hook.
    const Case cases[] = {
        {starvation_count, 7, true, 2},
        {starvation_count, 2, true, 0},  // never below 0
        {starvation_switch, 5, false, 0},
        {starvation_away_and_back, 5, false, 0},  // same uid, later generation
    };
    for (const Case& c : cases) {
        set_runtime_starvation_hook(c.hook, 5);
        rt().dispatch_work = c.work_before;
        rt().thread_switched = false;
        g_starvation_calls = 0;
        EXPECT_EQ(rt().run_starvation_boundary(ctx()), c.result);
        EXPECT_EQ(rt().thread_switched, !c.result);
        EXPECT_EQ(rt().dispatch_work, c.work_after);
        EXPECT_EQ(g_starvation_calls, 1);
    }
}

TEST_F(DispatchLoopTest, AccountDispatchWorkChecksOnlyWhenAllowed) {
    set_runtime_starvation_hook(starvation_switch, 2);
    g_starvation_calls = 0;
    EXPECT_TRUE(rt().account_dispatch_work(ctx(), false));
    EXPECT_TRUE(rt().account_dispatch_work(ctx(), false));
    EXPECT_EQ(g_starvation_calls, 0);
    EXPECT_EQ(rt().dispatch_work, 2u);
    // The two calls before this one raised the work to 2 without a check, although the budget was
    // reached. This one makes it 3, runs the check and takes 2 off, leaving 1.
    EXPECT_FALSE(rt().account_dispatch_work(ctx(), true));
    EXPECT_EQ(g_starvation_calls, 1);
    EXPECT_EQ(rt().dispatch_work, 1u);
}

void callee_switches(CorpusRuntime&, AllegrexContext&) { set_runtime_thread_identity(runtime_thread_uid() + 1, "t"); }
void callee_nothing(CorpusRuntime&, AllegrexContext&) {}

TEST_F(DispatchLoopTest, ChainedCallsCountWorkAndSeeSwitches) {
    rt().register_function(kChainPc, callee_nothing, "recomp_unit_n");
    rt().register_function(kChainPc + 4, callee_switches, "recomp_unit_s");
    g_starvation_calls = 0;
    set_runtime_starvation_hook(starvation_count, 2);
    ctx().pc = kChainPc;
    EXPECT_TRUE(rt().invoke_chained_call(ctx(), nullptr));
    EXPECT_EQ(rt().dispatch_work, 1u);
    EXPECT_TRUE(rt().invoke_chained_call(ctx(), nullptr));  // reaches the budget
    EXPECT_EQ(g_starvation_calls, 1);
    EXPECT_EQ(rt().dispatch_work, 0u);
    ctx().pc = kChainPc + 4;
    // The callee did run, so a false answer can mean a switch as well as a refusal. The work is
    // only 1 of 2 here and the starvation hook is not called again, so the switch was noticed from
    // the callee itself.
    EXPECT_FALSE(rt().invoke_chained_call(ctx(), nullptr));  // the callee switched threads
    EXPECT_EQ(rt().dispatch_work, 1u);
    EXPECT_EQ(g_starvation_calls, 1);
}

// --- Faults, hooks and switches ---

bool unsupported_takes(Runtime&, AllegrexContext&, uint32_t, uint32_t) { return true; }
bool unsupported_declines(Runtime&, AllegrexContext&, uint32_t, uint32_t) { return false; }

TEST_F(DispatchLoopTest, UnsupportedInstructionHookOrStop) {
    set_runtime_unsupported_hook(unsupported_takes);
    // Starts from another address, so the check below shows that unsupported moves the PC to the
    // faulting instruction even when the hook takes it.
    ctx().pc = 0x08900000;
    rt().unsupported(0x08804010, 0x0000000D, "guest break trap");
    EXPECT_FALSE(rt().stopped());
    EXPECT_EQ(ctx().pc, 0x08804010u);
    // A hook that declines must end the same way as no hook. The cast gives both list elements one
    // type, which the loop needs to deduce the list.
    for (UnsupportedHook hook : {unsupported_declines, static_cast<UnsupportedHook>(nullptr)}) {
        set_runtime_unsupported_hook(hook);
        rt().unsupported(0x08804010, 0x0000000D, "guest break trap");
        EXPECT_EQ(rt().stop_reason(),
                  "Unsupported Allegrex instruction 0x0000000D at 0x08804010: guest break trap");
    }
}

std::vector<uint32_t> g_dispatch_pcs;
std::vector<int32_t> g_dispatch_uids;
void record_pre_dispatch(Runtime&, AllegrexContext&, uint32_t pc, int32_t uid) {
    g_dispatch_pcs.push_back(pc);
    g_dispatch_uids.push_back(uid);
    // The dispatch PC must already be written when the hook runs, so a hook can rely on it.
    EXPECT_EQ(runtime_dispatch_pc(), pc);
}

TEST_F(DispatchLoopTest, DispatchHooksSeePcAndThreadAndPostSkipsAStop) {
    register_advance(rt(), kBase, 2);
    rt().register_function(kBase + 8, stopper, "recomp_unit_stop");
    g_dispatch_pcs.clear();
    g_dispatch_uids.clear();
    g_post_dispatch_calls = 0;
    set_runtime_thread_identity(7, "worker");
    set_runtime_pre_dispatch_hook(record_pre_dispatch);
    set_runtime_post_dispatch_hook(count_post_dispatch);
    rt().run(kBase, 10);
    EXPECT_EQ(g_dispatch_pcs, (std::vector<uint32_t>{kBase, kBase + 4, kBase + 8}));
    EXPECT_EQ(g_dispatch_uids, (std::vector<int32_t>{7, 7, 7}));
    // Three dispatches start but the third stops the run, so the post hook sees just the first
    // two.
    EXPECT_EQ(g_post_dispatch_calls, 2);
}

// A unit thunk that moves on a word, sets a pre-dispatch hook at one address and stops
// at another, as guest code may do mid-run through the kernel or a module.
void unit_step_setting_hooks(CorpusRuntime& rt, AllegrexContext& ctx) {
    g_seen_pcs.push_back(ctx.pc);
    if (ctx.pc == kBase + 20)
        set_runtime_pre_dispatch_hook(record_pre_dispatch);
    if (ctx.pc == kBase + 0x4000 + 8)
        static_cast<Runtime&>(rt).stop("game exit");
    // Jumps from the eighth word of unit 0 to the start of unit 1 and otherwise moves one word,
    // also after the stop.
    ctx.pc = ctx.pc == kBase + 28 ? kBase + 0x4000 : ctx.pc + 4;
}

TEST_F(DispatchLoopTest, UnitTablePathCountsWorkSeesHooksSetMidRunAndStops) {
    rt().register_generated_unit(0, kBase, 0x4000, unit_step_setting_hooks, unit_entry_unused);
    g_dispatch_pcs.clear();
    g_starvation_calls = 0;
    set_runtime_starvation_hook(starvation_count, 4);
    // Unit 1 arrives after the run started (an overlay): the loop finds it at once.
    set_runtime_heartbeat_hook(
        [](uint64_t, uint32_t) {
            // First runs after dispatch 2, well before the ninth dispatch needs unit 1. Later
            // beats register the same unit again.
            g_runtime_for_heartbeat->register_generated_unit(1, kBase + 0x4000, 0x4000,
                                                             unit_step_setting_hooks,
                                                             unit_entry_unused);
        },
        2);
    g_runtime_for_heartbeat = &rt();
    rt().run(kBase, 1000);
    const std::vector<uint32_t> seen = {kBase,      kBase + 4,  kBase + 8,          kBase + 12,
                                        kBase + 16, kBase + 20, kBase + 24,         kBase + 28,
                                        kBase + 0x4000, kBase + 0x4004, kBase + 0x4008};
    EXPECT_EQ(g_seen_pcs, seen);
    // The hook set during the dispatch at +20 sees every later one.
    EXPECT_EQ(g_dispatch_pcs, std::vector<uint32_t>(seen.begin() + 6, seen.end()));
    EXPECT_EQ(g_starvation_calls, 2);  // after dispatches 4 and 8
    // There are 11 dispatches, 8 in unit 0 and 3 in unit 1. Two checks take off 4 each, and the 3
    // left over include the dispatch that stopped the run.
    EXPECT_EQ(rt().dispatch_work, 3u);
    EXPECT_EQ(rt().stop_reason(), "game exit");
    EXPECT_EQ(runtime_dispatch_pc(), kBase + 0x4008);
}

std::vector<std::pair<uint64_t, uint32_t>> g_heartbeats;
void record_heartbeat(uint64_t n, uint32_t pc) { g_heartbeats.emplace_back(n, pc); }

TEST_F(DispatchLoopTest, HeartbeatEveryIntervalWithTheNextPc) {
    register_advance(rt(), kBase, 8);
    g_heartbeats.clear();
    set_runtime_heartbeat_hook(record_heartbeat, 0);
    EXPECT_EQ(runtime_hooks().heartbeat, nullptr);
    rt().run(kBase, 7);
    EXPECT_TRUE(g_heartbeats.empty());
    set_runtime_heartbeat_hook(record_heartbeat, 3);
    rt().run(kBase, 7);
    // Seven dispatches at an interval of 3 give beats at 3 and 6, each with the PC about to run.
    // The count starts afresh with each run, as the seven dispatches of the earlier run do not
    // shift it.
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{3, kBase + 12}, {6, kBase + 24}};
    EXPECT_EQ(g_heartbeats, expected);
}

TEST_F(DispatchLoopTest, StrictPcProgressStopsAFunctionThatKeepsThePc) {
    rt().register_function(kBase, stuck, "recomp_unit_stuck");
    rt().run(kBase, 50);
    EXPECT_EQ(rt().stop_reason(), "Dispatch limit reached at 0x08804000");
    // Being set is what turns the check on, as the value "0" shows. The runtime already exists and
    // has run once, so the switch is read after construction.
    ScopedEnv strict("CORVANE_STRICT_PC_PROGRESS", "0");
    rt().run(kBase, 50);
    EXPECT_EQ(rt().stop_reason(),
              "Recompiled function returned without changing PC: recomp_unit_stuck at 0x08804000");
}

TEST_F(DispatchLoopTest, ProgressAndDispatchCountLines) {
    register_advance(rt(), kBase, 8);
    ScopedEnv progress("CORVANE_PROGRESS_EVERY", "2");
    ScopedEnv count("CORVANE_REPORT_DISPATCH_COUNT", "");
    testing::internal::CaptureStderr();
    // Five dispatches give progress lines after the second and fourth, each with the next PC, and
    // the closing count shows the PC after the fifth, kBase + 0x14.
    rt().run(kBase, 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[progress] dispatch=2 pc=0x08804008\n"
              "[progress] dispatch=4 pc=0x08804010\n"
              "[dispatch-count] executed=5 chained=0 total=5 pc=0x08804014\n");
}

TEST_F(DispatchLoopTest, DiagnosticSwitchesStillRunToTheLimit) {
    register_advance(rt(), kBase, 8);
    for (const char* name : {"CORVANE_TRACE", "CORVANE_PROFILE_DISPATCH", "CORVANE_HEAP_DIAG"}) {
        ScopedEnv set(name, "");
        // Set for all three switches, but it changes the outcome for the profile switch alone:
        // that run still makes 4 dispatches and ends with the profile window's own reason.
        ScopedEnv start("CORVANE_PROFILE_DISPATCH_START", "2");
        g_seen_pcs.clear();
        rt().run(kBase, 4);
        EXPECT_EQ(g_seen_pcs.size(), 4u) << name;
        // A profile with a window start and no trace runs the profile window loop.
        const bool window = std::string(name) == "CORVANE_PROFILE_DISPATCH";
        EXPECT_EQ(rt().stop_reason(), std::string(window ? "Dispatch profile window complete at 0x08804010"
                                                         : "Dispatch limit reached at 0x08804010"))
            << name;
    }
}

}  // namespace
