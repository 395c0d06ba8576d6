// HLE import binding and calls: the per-ordinal cache and its checks, missing
// imports, the runtime's own stub, translated stubs through the host table, the
// histogram and the native fast paths.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_fixture.h"

using namespace corvane;
using corvane_test::RuntimeTest;
using corvane_test::ScopedEnv;

namespace {

// Binds recording handlers to module and NID pairs, drives them through the runtime's import entry
// points, and compares the log of labels, the stop reason and the guest registers with what should
// have happened. Handlers append to one shared log, which the fixture empties before a test, so
// the log shows both which binding ran and in what order. Stub tests go one level higher: they set
// pc and ra as a guest call would and check where pc ends up. The histogram test builds its own
// runtimes instead of using the fixture.
constexpr uint32_t kSceIoOpen = 0x109F50BC;  // a NID the registry knows from construction
constexpr uint32_t kUnknownNid = 0x00C0FFEE;

// Labels in call order. The vector is shared by the handlers and the fast path functions below, so
// a test that compares it relies on SetUp having cleared it.
std::vector<std::string> g_calls;

// The label is moved into the closure, so the handler owns its text after this function returns.
// The handler also overwrites v0, with 0 when no value is given.
HleHandler recorder(std::string label, uint32_t v0 = 0) {
    return [label = std::move(label), v0](Runtime&, AllegrexContext& ctx) {
        g_calls.push_back(label);
        ctx.gpr[reg::v0] = v0;
    };
}

class HleImportTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // The table supplies function names for NIDs. The missing-import messages expected below,
        // such as sceAudio::sceAudioOutputBlocking, depend on it.
        add_builtin_nid_table(rt().nids());
        g_calls.clear();
    }
};

TEST_F(HleImportTest, RebindingReachesOrdinalsCachedBefore) {
    rt().register_hle("IoFileMgrForUser", kSceIoOpen, recorder("first"));
    rt().invoke_import_cached(5, "IoFileMgrForUser", kSceIoOpen, ctx());
    // Ordinal 5 was resolved to the first handler by the call above. Registering the same module
    // and NID again must take effect there too, or the log would read first, first.
    rt().register_hle("IoFileMgrForUser", kSceIoOpen, recorder("second"));
    rt().invoke_import_cached(5, "IoFileMgrForUser", kSceIoOpen, ctx());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));
    ASSERT_NE(rt().find_hle("IoFileMgrForUser", kSceIoOpen), nullptr);
}

TEST_F(HleImportTest, CacheGrowsOnlyPast256Ordinals) {
    rt().register_hle("sceCtrl", 0x1F803938, recorder("ctrl"));
    EXPECT_EQ(rt().import_cache_size(), 256u);
    rt().invoke_import_cached(255, "sceCtrl", 0x1F803938, ctx());
    EXPECT_EQ(rt().import_cache_size(), 256u);
    // Ordinal 255 is the last that fits the initial 256 entries. Ordinal 300 needs index 300, so
    // the cache becomes exactly 301 entries long.
    rt().invoke_import_cached(300, "sceCtrl", 0x1F803938, ctx());
    EXPECT_EQ(rt().import_cache_size(), 301u);
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(HleImportTest, UnboundImportStopsNamingTheFunctionOrNid) {
    struct Case {
        uint32_t nid;
        const char* reason;
    };
    const Case cases[] = {
        {kSceIoOpen, "Missing HLE import IoFileMgrForUser::sceIoOpen"},
        {kUnknownNid, "Missing HLE import IoFileMgrForUser::0x00C0FFEE"},
    };
    for (const Case& c : cases) {
        // A known reason is planted before each of the two calls, so the check cannot pass on text
        // left by the previous call. It also shows that a later stop replaces the reason.
        rt().stop("earlier");
        rt().invoke_import_cached(7, "IoFileMgrForUser", c.nid, ctx());
        EXPECT_EQ(rt().stop_reason(), c.reason);
        rt().stop("earlier");
        rt().invoke_import("IoFileMgrForUser", c.nid, ctx());
        EXPECT_EQ(rt().stop_reason(), c.reason);
    }
    // Ordinal 7 lies within the initial 256 entries, so repeated failed lookups leave the size
    // alone.
    EXPECT_EQ(rt().import_cache_size(), 256u);
}

// An ordinal that two corpora used for different imports must not call the
// handler cached for the first.
TEST_F(HleImportTest, CachedOrdinalIsCheckedAgainstModuleAndNid) {
    rt().register_hle("sceCtrl", 0x1F803938, recorder("ctrl"));
    rt().register_hle("sceDisplay", 0x289D82FE, recorder("display"));
    // Shares its NID with the sceCtrl binding. Without it, a cache check that compared the NID
    // alone would still pass this test.
    rt().register_hle("sceDisplay", 0x1F803938, recorder("display-same-nid"));
    rt().invoke_import_cached(9, "sceCtrl", 0x1F803938, ctx());
    rt().invoke_import_cached(9, "sceDisplay", 0x289D82FE, ctx());  // other NID
    rt().invoke_import_cached(9, "sceDisplay", 0x1F803938, ctx());  // same NID, other module
    // Back to the first import, after the same ordinal has served two others. The entry must not
    // keep answering for sceDisplay.
    rt().invoke_import_cached(9, "sceCtrl", 0x1F803938, ctx());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"ctrl", "display", "display-same-nid", "ctrl"}));

    // Ordinal 9 last ran the sceCtrl handler. An import without a binding has to stop the runtime
    // instead of falling back to that handler, so the log stays at four labels.
    rt().invoke_import_cached(9, "sceAudio", 0x136CAF51, ctx());  // unbound: nothing runs
    EXPECT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(rt().stop_reason(), "Missing HLE import sceAudio::sceAudioOutputBlocking");
}

TEST_F(HleImportTest, OrdinalBeyondTheBoundIsAnError) {
    rt().register_hle("sceCtrl", 0x1F803938, recorder("ctrl"));
    try {
        // The limit is exclusive: 1048576 is the first ordinal refused and 1048575, used at the
        // end of the test, is the last accepted.
        rt().invoke_import_cached(kMaxImportOrdinal, "sceCtrl", 0x1F803938, ctx());
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "Import ordinal 1048576 of sceCtrl::0x1F803938 is beyond the limit of "
                     "1048576 import ordinals.");
    }
    // The range check comes before any effect: the handler has not run and the cache has not
    // grown.
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(rt().import_cache_size(), 256u);
    rt().invoke_import_cached(kMaxImportOrdinal - 1, "sceCtrl", 0x1F803938, ctx());
    EXPECT_EQ(g_calls.size(), 1u);
}

// An empty std::function still counts as a binding. It is not reported as a missing import; the
// call itself throws, and the exception reaches the caller.
TEST_F(HleImportTest, EmptyHandlerThrowsBadFunctionCall) {
    rt().register_hle("sceCtrl", 0x1F803938, HleHandler());
    EXPECT_THROW(rt().invoke_import_cached(1, "sceCtrl", 0x1F803938, ctx()), std::bad_function_call);
}

// Counted in a global because the hook is a plain function without captures. The test resets it
// before use.
int g_post_import_calls = 0;
void count_post_import(Runtime&, AllegrexContext&) { ++g_post_import_calls; }

TEST_F(HleImportTest, PostImportHookRunsUnlessTheHandlerStopped) {
    set_runtime_post_import_hook(count_post_import);
    g_post_import_calls = 0;
    rt().register_hle("sceCtrl", 0x1F803938, recorder("ctrl"));
    rt().register_hle("LoadExecForUser", 0x05572A5F,
                      [](Runtime& runtime, AllegrexContext&) { runtime.stop("exit game"); });
    rt().invoke_import_cached(1, "sceCtrl", 0x1F803938, ctx());
    rt().invoke_import("sceCtrl", 0x1F803938, ctx());
    // One call went through the ordinal cache and one did not; the hook ran after both.
    EXPECT_EQ(g_post_import_calls, 2);
    // This handler stops the runtime, so the hook is skipped and the count stays at 2.
    rt().invoke_import_cached(2, "LoadExecForUser", 0x05572A5F, ctx());
    EXPECT_EQ(g_post_import_calls, 2);
}

// --- The runtime's own stub ---

void translated(CorpusRuntime&, AllegrexContext&) {}

// Registration reports by its result whether the stub was installed. Address 0 and an address that
// already has a function are refused, and the translated function found there stays in place.
TEST_F(HleImportTest, ImportStubSkipsZeroAndTakenAddresses) {
    rt().register_function(0x08A432EC, translated, "IoFileMgrForUser::0xB293727F");
    EXPECT_FALSE(rt().register_import_stub(0, "sceCtrl", 0x1F803938));
    EXPECT_FALSE(rt().register_import_stub(0x08A432EC, "sceCtrl", 0x1F803938));
    EXPECT_EQ(rt().lookup_function(0x08A432EC), &translated);
    EXPECT_TRUE(rt().register_import_stub(0x08A432E4, "IoFileMgrForUser", 0x6A638D83));
    ASSERT_NE(rt().lookup_entry(0x08A432E4), nullptr);
    // The entry's name is built from the module and the NID as eight hex digits, the same form the
    // translated stub was registered under above.
    EXPECT_EQ(rt().lookup_entry(0x08A432E4)->name, "IoFileMgrForUser::0x6A638D83");
    EXPECT_EQ(rt().lookup_function(0x08A432E4), &import_stub_trampoline);
}

TEST_F(HleImportTest, DefaultStubReturnsToRaOnlyWhenTheSameThreadGoesOn) {
    constexpr uint32_t kStub = 0x08A43000;
    constexpr uint32_t kRa = 0x08804120;
    struct Case {
        const char* label;
        HleHandler handler;
        uint32_t pc_after;
    };
    // The stub moves pc to ra only if the runtime has not stopped, the same execution context
    // still runs and pc is unchanged. The ra used is the one from before the handler: the second
    // case overwrites the register, yet pc becomes 0x08804120. In the fifth case the uid is the
    // same again afterwards, but pc still stays at the stub, so comparing uids alone would not be
    // enough.
    const Case cases[] = {
        {"returns", recorder("r", 0x80010009), kRa},
        {"changes ra only",
         [](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::ra] = 0x08800000; }, kRa},
        {"redirects", [](Runtime&, AllegrexContext& ctx) { ctx.pc = 0x08900000; }, 0x08900000},
        {"switches thread",
         [](Runtime&, AllegrexContext& ctx) {
             set_runtime_thread_identity(runtime_thread_uid() + 1, "next");
             ctx.pc = 0x08950000;  // the next thread's context
         },
         0x08950000},
        {"switches away and back",
         [](Runtime&, AllegrexContext&) {
             const int32_t uid = runtime_thread_uid();
             set_runtime_thread_identity(uid + 1, "other");
             set_runtime_thread_identity(uid, "back");
         },
         kStub},
        {"stops", [](Runtime& rt, AllegrexContext&) { rt.stop("exit"); }, kStub},
    };
    ASSERT_TRUE(rt().register_import_stub(kStub, "sceCtrl", 0x1F803938));
    for (const Case& c : cases) {
        rt().register_hle("sceCtrl", 0x1F803938, c.handler);
        // The trampoline is one function shared by stub addresses and finds its import through pc,
        // so pc must hold the stub's address before the call.
        ctx().pc = kStub;
        ctx().gpr[reg::ra] = kRa;
        rt().lookup_function(kStub)(rt(), ctx());
        EXPECT_EQ(ctx().pc, c.pc_after) << c.label;
    }
    // Only the first handler writes v0. The value surviving the other five cases shows that the
    // stub itself leaves the return register alone.
    EXPECT_EQ(ctx().gpr[reg::v0], 0x80010009u);
}

TEST_F(HleImportTest, DefaultStubWithoutATableEntryStops) {
    ctx().pc = 0x08A40000;
    import_stub_trampoline(rt(), ctx());
    EXPECT_EQ(rt().stop_reason(), "No import bound at 0x08A40000");
}

// --- A translated import stub, as the corpus generates it, run by the dispatch loop ---

constexpr uint32_t kCaller = 0x08804000;
constexpr uint32_t kStubAddress = 0x08A43014;
constexpr uint32_t kAfterCall = 0x08804008;

// The token, pc and ra are read before the import because the handler may change them or switch
// threads. After a stop, pc stays at the stub; otherwise it moves to the saved ra only if the
// token still matches and the handler did not redirect pc.
void translated_stub(CorpusRuntime& rt, AllegrexContext& ctx) {
    const RuntimeExecutionContextToken token = rt.api->capture_token();
    const uint32_t pc = ctx.pc;
    const uint32_t ra = ctx.gpr[reg::ra];
    rt.api->import(rt, 89, "sceCtrl", 0x6A2774F3, ctx);
    if (rt.api->stopped(rt))
        return;
    if (rt.api->token_matches(token) && ctx.pc == pc)
        ctx.pc = ra;
}
// Does what a jal at kCaller would: ra gets the address after the delay slot, 0x08804000 + 8, and
// pc gets the target. Control then goes back to the dispatch loop, which continues at pc.
void caller(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.gpr[reg::ra] = kAfterCall;
    ctx.pc = kStubAddress;
}
// Ends the run and carries v0 out in the stop reason, so the test sees both that the return
// address was reached and what the handler returned.
void after_call(CorpusRuntime& rt, AllegrexContext& ctx) {
    static_cast<Runtime&>(rt).stop("returned with v0=" + hex32(ctx.gpr[reg::v0]));
}

TEST_F(HleImportTest, TranslatedStubCallsThroughTheTableAndReturns) {
    rt().register_function(kCaller, caller, "recomp_unit_caller");
    rt().register_function(kStubAddress, translated_stub, "sceCtrl::0x6A2774F3");
    rt().register_function(kAfterCall, after_call, "recomp_unit_after");
    rt().register_hle("sceCtrl", 0x6A2774F3, recorder("cycle", 0x1234));
    rt().run(kCaller, 100);
    EXPECT_EQ(rt().stop_reason(), "returned with v0=0x00001234");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cycle"}));
}

TEST_F(HleImportTest, TranslatedStubOfAnUnboundImportEndsTheRun) {
    rt().register_function(kCaller, caller, "recomp_unit_caller");
    rt().register_function(kStubAddress, translated_stub, "sceCtrl::0x6A2774F3");
    rt().register_function(kAfterCall, after_call, "recomp_unit_after");
    rt().run(kCaller, 100);
    EXPECT_EQ(rt().stop_reason(), "Missing HLE import sceCtrl::sceCtrlSetSamplingCycle");
    // The stub returned early on the stop, so pc was not advanced to ra and after_call never
    // replaced the reason.
    EXPECT_EQ(ctx().pc, kStubAddress);
}

// --- Histogram ---

TEST(HleHistogram, CountsOnlyWhenEnabledAndSortsByCountThenKey) {
    // This test does not use the fixture, so it removes hooks left in global state itself.
    corvane_test::clear_runtime_hooks();
    {
        Runtime off(corvane_test::kRam32);
        off.register_hle("sceCtrl", 0x1F803938, recorder("x"));
        off.invoke_import_cached(0, "sceCtrl", 0x1F803938, off.cpu());
        EXPECT_TRUE(off.hle_histogram().empty());
        // With counting off, the report prints nothing at all, not even its summary line.
        testing::internal::CaptureStderr();
        off.report_hle_histogram(25);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    ScopedEnv on("CORVANE_HLE_HISTOGRAM", "");
    Runtime runtime(corvane_test::kRam32);
    add_builtin_nid_table(runtime.nids());
    runtime.register_hle("sceDisplay", 0x289D82FE, recorder("d"));
    runtime.register_hle("sceCtrl", 0x1F803938, recorder("c"));
    runtime.register_hle("sceCtrl", kUnknownNid, recorder("u"));
    // Three rounds of one cached and one uncached call: both entry points add to the counts,
    // giving 3 and 3. The two single calls below bring the total to 8.
    for (int i = 0; i < 3; ++i) {
        runtime.invoke_import_cached(1, "sceDisplay", 0x289D82FE, runtime.cpu());
        runtime.invoke_import("sceCtrl", 0x1F803938, runtime.cpu());
    }
    runtime.invoke_import_cached(2, "sceCtrl", kUnknownNid, runtime.cpu());
    runtime.invoke_import_cached(3, "sceAudio", 0x136CAF51, runtime.cpu());  // unbound still counts
    // Higher counts come first and ties are ordered by key, so sceCtrl precedes sceDisplay at 3
    // and sceAudio precedes sceCtrl at 1.
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"sceCtrl:0x1F803938", 3},
        {"sceDisplay:0x289D82FE", 3},
        {"sceAudio:0x136CAF51", 1},
        {"sceCtrl:0x00C0FFEE", 1},
    };
    EXPECT_EQ(runtime.hle_histogram(), expected);

    testing::internal::CaptureStderr();
    // The limit cuts the rows only. The summary still covers 4 keys and 8 calls, and with a limit
    // of 0 it is the only line left.
    runtime.report_hle_histogram(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle-histogram] unique=4 calls=8\n"
              "[hle-histogram] sceCtrl:0x1F803938 count=3 name=sceCtrlReadBufferPositive\n"
              "[hle-histogram] sceDisplay:0x289D82FE count=3 name=sceDisplaySetFrameBuf\n"
              "[hle-histogram] sceAudio:0x136CAF51 count=1 name=sceAudioOutputBlocking\n");
    testing::internal::CaptureStderr();
    runtime.report_hle_histogram(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hle-histogram] unique=4 calls=8\n");
}

// --- Native fast paths ---

void native_fn(Runtime&, AllegrexContext& ctx) {
    g_calls.push_back("native");
    // Register 0 reads as zero on this CPU. Writing 5 to it lets the test check that the runtime
    // restores the zero after a native function.
    ctx.gpr[0] = 5;
}
void chain_fn(CorpusRuntime&, AllegrexContext& ctx) {
    g_calls.push_back("chain");
    ctx.gpr[0] = 5;
}

TEST_F(HleImportTest, NativeFastPathRunsNativeThenTranslatedThenThrows) {
    rt().register_function(0x08804000, chain_fn, "recomp_unit_c");
    // Registered with the top address bit set but invoked as 0x08804000, so both forms must lead
    // to the same entry.
    rt().register_native_fast_path(0x88804000, native_fn);
    ctx().pc = 0x08804000;
    rt().invoke_native_fast_path(0x08804000, ctx());
    EXPECT_EQ(ctx().gpr[0], 0u);
    // A null function removes the native version, and the next call falls back to the translated
    // function at that address.
    rt().register_native_fast_path(0x08804000, nullptr);
    rt().invoke_native_fast_path(0x08804000, ctx());
    ctx().pc = 0x08804000;
    rt().invoke_native_fast_path(0x08900000, ctx());  // pc differs: its chain target runs
    ctx().pc = 0x08804002;
    rt().invoke_native_fast_path(0x08900000, ctx());  // no chain target: nothing
    EXPECT_EQ(g_calls, (std::vector<std::string>{"native", "chain", "chain"}));
    // Now pc equals the requested address and no function exists there, which is the case that
    // throws. The message shows the address without its top bit.
    ctx().pc = 0x08900000;
    try {
        rt().invoke_native_fast_path(0x88900000, ctx());
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Missing AOT function for native fast path 0x08900000");
    }
}

}  // namespace
