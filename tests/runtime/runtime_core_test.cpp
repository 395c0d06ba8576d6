// The CPU context, the host API table, thread identity, the function and unit
// tables, guest path translation and the runtime's construction-time switches.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_env.h"
#include "runtime_fixture.h"

using namespace corvane;
using corvane_test::RuntimeTest;
using corvane_test::ScopedEnv;

namespace {

void fn_a(CorpusRuntime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = 0xA; }
void fn_b(CorpusRuntime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = 0xB; }
void unit_entry(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&) {}

int g_extra_calls = 0;
// Mixing both arguments into one register lets a test see that the program counter and the
// instruction word arrived, and the counter shows that the call happened once.
void extra_stand_in(Runtime&, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    ++g_extra_calls;
    ctx.gpr[reg::v1] = pc ^ word;
}

int g_import_calls = 0;

TEST(AllegrexContextAbi, IsPlainZeroedDataOf848Bytes) {
    Runtime runtime(corvane_test::kRam32);
    const AllegrexContext& ctx = runtime.cpu();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
    // Going byte by byte covers padding as well as named fields, so a field that starts at
    // anything but zero fails here with its offset.
    for (size_t i = 0; i < sizeof ctx; ++i)
        ASSERT_EQ(bytes[i], 0u) << "byte " << i;
    // A byte copy is a complete save.
    AllegrexContext saved;
    // The values are written by register name and read back from the copy by index and by
    // accessor. This also pins sp to register 29 and random_state() to its place among the control
    // registers.
    runtime.cpu().gpr[reg::sp] = 0x09FFFF00;
    runtime.cpu().vfpu_control[vfpu_ctrl::random_state + 3] = 7;
    std::memcpy(&saved, &runtime.cpu(), sizeof saved);
    EXPECT_EQ(saved.gpr[29], 0x09FFFF00u);
    EXPECT_EQ(saved.random_state()[3], 7u);
}

TEST_F(RuntimeTest, FastViewIsFilledFromGuestMemory) {
    const AotFastView& view = rt().view;
    EXPECT_EQ(view.memory, &rt().memory);
    EXPECT_EQ(view.slow_paths, &GuestMemory::kAotSlowPaths);
    EXPECT_EQ(view.ram_base, rt().memory.ram_base);
    // Each limit is the last offset at which an access of that width still fits. For 32 MiB and
    // four bytes that is 0x2000000 - 4 = 0x1FFFFFC; a larger limit would let a fast access run
    // past the end of RAM.
    EXPECT_EQ(view.limit8, corvane_test::kRam32 - 1);
    EXPECT_EQ(view.limit16, corvane_test::kRam32 - 2);
    EXPECT_EQ(view.limit32, corvane_test::kRam32 - 4);
    EXPECT_EQ(rt().api, &RuntimeCorpusHost::table());
    EXPECT_EQ(rt().process, &g_corpus_process);
    // The flag starts out true with no unit registered, and it stays so until a unit breaks the
    // grid.
    EXPECT_TRUE(rt().units_uniform);
    EXPECT_EQ(rt().chain_depth, 0u);
}

TEST(RuntimeConstruction, RefusesRamSizesOtherThan32Or64MiB) {
    // 16 MiB is refused here and 48 MiB below, so neither a smaller size nor one between the two
    // accepted sizes gets through.
    EXPECT_THROW(Runtime(0x1000000), Error);
    try {
        Runtime runtime(0x3000000);
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "PSP RAM size must be 32 MiB or 64 MiB");
    }
    EXPECT_NO_THROW(Runtime(0x4000000));
}

// Each entry is reached through the table and lands in its runtime operation.
TEST_F(RuntimeTest, HostTableEntriesReachTheirOperationsInOrder) {
    const CorpusHostApi& api = corpus_host_api();
    ASSERT_EQ(&api, &RuntimeCorpusHost::table());
    EXPECT_EQ(api.version, 1u);
    // Reading the table as an array relies on the sixteen entries being pointer-sized and
    // adjacent, starting at chained_call. The numbers in the remarks below are positions in that
    // order, so an entry inserted in the middle would shift every later one.
    const void* const* slots = reinterpret_cast<const void* const*>(&api.chained_call);
    for (int i = 0; i < 16; ++i)
        EXPECT_NE(slots[i], nullptr) << "entry " << i + 1;

    CorpusRuntime& base = rt();
    api.register_function(base, 0x08804000, fn_a, "recomp_unit_a");        // 15
    EXPECT_TRUE(rt().has_function(0x08804000));
    // Unit 1 covers 0x08808000 up to but not including 0x0880C000, so the lookup of 0x0880A000
    // shows that any address inside finds the unit, not just its start.
    api.register_unit(base, 1, 0x08808000, 0x4000, fn_b, unit_entry);     // 16
    EXPECT_EQ(rt().lookup_generated_unit(0x0880A000), &fn_b);

    // No function is registered at this address, so the chained call has to report false rather
    // than stop the runtime; stopped() is still expected to be false further down.
    ctx().pc = 0x09000000;
    EXPECT_FALSE(api.chained_call(base, ctx(), nullptr));                 // 1: nothing there
    EXPECT_FALSE(api.chained_unit(base, ctx(), 512, nullptr));            // 2: no such unit
    EXPECT_TRUE(api.starvation_check(base, ctx()));                       // 3: no hook

    // The token is taken under the fixture's identity, uid 1. The switch to uid 2 that follows
    // must make it stale.
    const RuntimeExecutionContextToken token = api.capture_token();      // 8
    EXPECT_EQ(token.thread_uid, 1);
    EXPECT_TRUE(api.token_matches(token));                               // 9
    set_runtime_thread_identity(2, "other");
    EXPECT_FALSE(api.token_matches(token));

    // 11-14 agree with guest memory's own unaligned word operations.
    rt().memory.store32(0x08000100, 0x44332211);
    rt().memory.store32(0x08000104, 0x88776655);
    EXPECT_EQ(api.load_word_left(base, 0x08000101, 0xAABBCCDD),
              rt().memory.load_word_left(0x08000101, 0xAABBCCDD));
    EXPECT_EQ(api.load_word_right(base, 0x08000106, 0xAABBCCDD),
              rt().memory.load_word_right(0x08000106, 0xAABBCCDD));
    api.store_word_left(base, 0x08000102, 0xDEADBEEF);
    api.store_word_right(base, 0x08000105, 0xCAFEF00D);
    // A second memory gets the same two words and the same stores directly. Comparing both words
    // catches a table entry that swaps left and right or changes an argument, without spelling out
    // the merged values here.
    GuestMemory reference(corvane_test::kRam32);
    reference.store32(0x08000100, 0x44332211);
    reference.store32(0x08000104, 0x88776655);
    reference.store_word_left(0x08000102, 0xDEADBEEF);
    reference.store_word_right(0x08000105, 0xCAFEF00D);
    EXPECT_EQ(rt().memory.load32(0x08000100), reference.load32(0x08000100));
    EXPECT_EQ(rt().memory.load32(0x08000104), reference.load32(0x08000104));

    g_import_calls = 0;
    rt().register_hle("sceCtrl", 0x1F803938, [](Runtime&, AllegrexContext&) { ++g_import_calls; });
    api.import(base, 0, "sceCtrl", 0x1F803938, ctx());                  // 7
    EXPECT_EQ(g_import_calls, 1);

    g_extra_calls = 0;
    InterpreterServices services;
    services.execute_extra = extra_stand_in;
    set_interpreter_services(services);
    api.extra_instruction(base, ctx(), 0x08804010, 0xC0000000);         // 10
    EXPECT_EQ(g_extra_calls, 1);
    // The expected value is 0x08804010 ^ 0xC0000000 = 0xC8804010.
    EXPECT_EQ(ctx().gpr[reg::v1], 0x08804010u ^ 0xC0000000u);

    // This has to come before the two calls below, since both stop the runtime. It also shows that
    // none of the earlier entries did.
    EXPECT_FALSE(api.stopped(base));                                    // 6
    api.arithmetic_overflow(base, 0x08804020, 0x00851020);              // 5
    EXPECT_TRUE(api.stopped(base));
    EXPECT_EQ(rt().stop_reason(), "Allegrex arithmetic overflow for 0x00851020 at 0x08804020");
    // The runtime is already stopped here, and the later reason replaces the earlier one.
    api.unsupported(base, 0x08804002, 0, "invalid internal function entry");  // 4
    EXPECT_EQ(rt().stop_reason(),
              "Unsupported Allegrex instruction 0x00000000 at 0x08804002: invalid internal "
              "function entry");
}

TEST_F(RuntimeTest, ExtraInstructionWithoutExecutorStopsAsUnsupported) {
    // The fixture has cleared the interpreter services, so there is no executor to pass the word
    // to. The stop reason must still name the word and its address.
    rt().api->extra_instruction(rt(), ctx(), 0x08804010, 0xC0850000);
    EXPECT_EQ(rt().stop_reason(),
              "Unsupported Allegrex instruction 0xC0850000 at 0x08804010: extra instruction "
              "without an executor");
}

TEST(ThreadIdentity, KeepsAtMost63NameCharactersAndCountsRealSwitches) {
    // Setting a known uid first makes the generation taken next independent of what earlier tests
    // left behind.
    set_runtime_thread_identity(40, "first");
    const uint64_t generation = runtime_thread_switch_generation();
    // The uid stays 40 while the name changes. The name is updated and cut from 100 characters to
    // 63, yet the generation stays, because it counts changes of uid.
    set_runtime_thread_identity(40, std::string(100, 'n'));
    EXPECT_EQ(runtime_thread_switch_generation(), generation);  // same uid: no switch
    EXPECT_EQ(std::string(runtime_thread_name()), std::string(63, 'n'));
    set_runtime_thread_identity(41, "x");
    EXPECT_EQ(std::string(runtime_thread_name()), "x");
    EXPECT_EQ(runtime_thread_uid(), 41);
    EXPECT_TRUE(runtime_thread_switch_generation_matches(generation + 1));

    // Away and back: the uid matches again, the token does not.
    const RuntimeExecutionContextToken token = capture_runtime_execution_context();
    // Going from 41 to 42 and back is two switches, so the generation is two higher although the
    // uid is equal. Comparing the uid alone would accept a context that had been left in between.
    set_runtime_thread_identity(42, "y");
    set_runtime_thread_identity(41, "x");
    EXPECT_EQ(token.thread_uid, runtime_thread_uid());
    EXPECT_FALSE(runtime_execution_context_matches(token));
}

TEST_F(RuntimeTest, NullFunctionIsRefused) {
    try {
        rt().register_function(0x08804000, nullptr, "x");
        FAIL();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Attempted to register a null recompiled function");
    }
    // The refusal must come before any table is touched, so nothing is half registered.
    EXPECT_EQ(rt().function_count(), 0u);
}

TEST_F(RuntimeTest, WordTablesRebaseDownwardAndGrowUpward) {
    rt().register_function(0x08900000, fn_a, "recomp_unit_a");
    rt().register_function(0x08804000, fn_b, "recomp_unit_b");  // rebases to 0x08800000
    // Counted in words from 0x08800000, this address has index 0x200000 / 4 = 0x80000. The earlier
    // two entries must survive both the move of the base and this growth.
    rt().register_function(0x08A00000, fn_a, "recomp_unit_c");  // grows past 0x40000 entries
    EXPECT_EQ(rt().lookup_function(0x08900000), &fn_a);
    EXPECT_EQ(rt().lookup_function(0x08804000), &fn_b);
    EXPECT_EQ(rt().lookup_function(0x08A00000), &fn_a);
    EXPECT_EQ(rt().lookup_function(0x08A00004), nullptr);
    // Segment bits are ignored by the word tables.
    EXPECT_EQ(rt().lookup_function(0x88804000), &fn_b);
    EXPECT_EQ(rt().function_count(), 3u);
}

TEST_F(RuntimeTest, MapKeepsAddressesAsRegistered) {
    rt().register_function(0x88804000, fn_a, "recomp_unit_a");
    EXPECT_EQ(rt().lookup_function(0x08804000), &fn_a);
    // The two lookups differ on purpose: lookup_function ignores the segment bits and finds the
    // function, while lookup_entry wants the address exactly as it was registered.
    EXPECT_EQ(rt().lookup_entry(0x08804000), nullptr);
    ASSERT_NE(rt().lookup_entry(0x88804000), nullptr);
    EXPECT_EQ(rt().lookup_entry(0x88804000)->name, "recomp_unit_a");
    // Unaligned and low addresses live in the map only.
    rt().register_function(0x08804002, fn_b, "odd");
    rt().register_function(0x00010000, fn_b, "scratch");
    // 0x08804002 is no multiple of four, so a word index would round it to the neighbouring word;
    // only the map can tell the two apart.
    EXPECT_EQ(rt().lookup_function(0x08804002), &fn_b);
    EXPECT_EQ(rt().lookup_function(0x00010000), &fn_b);
    EXPECT_EQ(rt().function_name(0x00010000), "scratch");
    EXPECT_EQ(rt().function_name(0x00010004), "unknown");
}

TEST_F(RuntimeTest, ForeignNameTakesItsUnitOffTheFastPaths) {
    for (uint32_t k = 0; k < 5; ++k)
        rt().register_generated_unit(k, 0x08804000 + k * 0x4000, 0x4000, fn_a, unit_entry);
    // Unit 3 starts at 0x08804000 + 0xC000 = 0x08810000.
    const uint32_t unit3 = 0x08804000 + 3 * 0x4000;
    // One such function inside the unit blocks the whole unit, not just its own address. The
    // lookups that follow try the first word, the function itself and the last word.
    rt().register_function(unit3 + 0x10, fn_b, "IoFileMgrForUser::0x6A638D83");
    for (uint32_t a : {unit3, unit3 + 0x10, unit3 + 0x3FFC})
        EXPECT_EQ(rt().lookup_generated_unit(a), nullptr);
    EXPECT_EQ(rt().unit_blocked[3], 1u);
    // Registering the unit again must not lift the block, or the function put inside it would be
    // bypassed.
    rt().register_generated_unit(3, unit3, 0x4000, fn_a, unit_entry);
    EXPECT_EQ(rt().lookup_generated_unit(unit3), nullptr);  // kept out
    // The word just below belongs to unit 2 and the one 0x4000 above to unit 4; both neighbours
    // keep their fast path.
    EXPECT_EQ(rt().lookup_generated_unit(unit3 - 4), &fn_a);
    EXPECT_EQ(rt().lookup_generated_unit(unit3 + 0x4000), &fn_a);
    EXPECT_EQ(rt().lookup_generated_unit(0x08804000 - 4), nullptr);  // below the base
}

TEST_F(RuntimeTest, UnitOffTheGridDropsTheUnitTable) {
    rt().register_generated_unit(0, 0x08804000, 0x4000, fn_a, unit_entry);
    rt().register_generated_unit(1, 0x08808000, 0x4000, fn_a, unit_entry);
    // On the grid, unit 2 would start at 0x0880C000. This start minus two of its own sizes,
    // 0x08814000 - 0x10000, gives the same base of 0x08804000, so only the different size shows
    // that it does not fit.
    rt().register_generated_unit(2, 0x08814000, 0x8000, fn_b, unit_entry);
    EXPECT_FALSE(rt().units_uniform);
    EXPECT_EQ(rt().lookup_generated_unit(0x08804000), nullptr);
    // Dropping the table is final for this runtime: even a unit that fitted before does not bring
    // it back.
    rt().register_generated_unit(0, 0x08804000, 0x4000, fn_a, unit_entry);
    EXPECT_EQ(rt().lookup_generated_unit(0x08804000), nullptr);
}

TEST_F(RuntimeTest, InvalidUnitRegistrationsAreIgnored) {
    rt().register_generated_unit(512, 0x08804000, 0x4000, fn_a, unit_entry);
    rt().register_generated_unit(0, 0x08804000, 0, fn_a, unit_entry);
    rt().register_generated_unit(0, 0x08804000, 0x4000, nullptr, unit_entry);
    // Unit 3 would put the base three sizes lower, and 3 * 0x4000 = 0xC000 is more than the start
    // of 0x8000, so the subtraction would wrap.
    rt().register_generated_unit(3, 0x00008000, 0x4000, fn_a, unit_entry);  // start < 3 * size
    EXPECT_TRUE(rt().units_uniform);
    // None of them fixed the grid: the first valid unit does.
    rt().register_generated_unit(1, 0x08808000, 0x4000, fn_b, unit_entry);
    EXPECT_EQ(rt().lookup_generated_unit(0x08808000), &fn_b);
    // Unit 1 implies a base of 0x08804000, but unit 0 itself was never validly registered, so its
    // slot stays empty.
    EXPECT_EQ(rt().lookup_generated_unit(0x08804000), nullptr);
}

TEST_F(RuntimeTest, UnregisterRemovesTheRangeOnly) {
    // The loop registers four words below the range, 0x4000 inside it and four above it, so a
    // removal that is off by one at either end changes the count.
    for (uint32_t a = 0x089FFFF0; a < 0x08A10010; a += 4)
        rt().register_function(a, fn_a, "recomp_unit_x");
    const size_t before = rt().function_count();
    // The end is exclusive: 0x08A0FFFC goes and 0x08A10000 stays. Of 0x4008 functions, eight
    // remain.
    rt().unregister_functions(0x08A00000, 0x08A10000);
    EXPECT_EQ(rt().function_count(), before - 0x10000 / 4);
    EXPECT_FALSE(rt().has_function(0x08A00000));
    EXPECT_FALSE(rt().has_function(0x08A0FFFC));
    EXPECT_TRUE(rt().has_function(0x089FFFFC));
    EXPECT_TRUE(rt().has_function(0x08A10000));
    ctx().pc = 0x08A00000;
    EXPECT_FALSE(rt().invoke_chained_call(ctx(), nullptr));  // chain target gone too
}

TEST_F(RuntimeTest, TranslatesGuestPathsBelowTheGameRoot) {
    rt().set_game_root("/tmp/skelda-root-test");
    const std::filesystem::path root = rt().game_root();
    EXPECT_TRUE(root.is_absolute());
    // The device prefix is dropped and backslashes become separators. The next two cases show that
    // "." parts and doubled slashes vanish as well.
    EXPECT_EQ(rt().translate_path("ms0:\\PSP\\SAVEDATA\\X\\DATA.BIN"), root / "PSP/SAVEDATA/X/DATA.BIN");
    EXPECT_EQ(rt().translate_path("umd0:./a/./b"), root / "a/b");
    EXPECT_EQ(rt().translate_path("disc0://PSP_GAME//USRDIR/x.bin"), root / "PSP_GAME/USRDIR/x.bin");
    // Any ".." part is refused, even in "disc0:/a/../b", which would resolve to a place below the
    // root. The message repeats the path as the guest gave it.
    for (const char* bad : {"disc0:/a/../b", "..", "ms0:\\..\\etc"}) {
        try {
            rt().translate_path(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Rejected PSP path traversal: ") + bad);
        }
    }
}

TEST(RuntimeSwitches, ChainDepthLimitFromEnvironment) {
    struct Case {
        const char* depth;
        // Only presence counts for this switch: "0" and the empty string turn chaining off just as
        // any other value would, and override the depth.
        const char* no_chain;
        uint32_t limit;
    };
    // The prefix chooses the base, so "0x10" is 16 and "010" is 8. Values over 4096, trailing
    // characters and an empty string fall back to 48, while "0" is a valid depth.
    const Case cases[] = {
        {nullptr, nullptr, 48}, {"4096", nullptr, 4096}, {"4097", nullptr, 48},
        {"12x", nullptr, 48},   {"0x10", nullptr, 16},   {"010", nullptr, 8},
        {"", nullptr, 48},      {"0", nullptr, 0},       {"100", "0", 0},
        {nullptr, "", 0},
    };
    for (const Case& c : cases) {
        // Both guards must exist before the runtime is built, since the limit is read during
        // construction. A null value unsets the variable, so the caller's environment does not
        // leak into a case.
        ScopedEnv depth("CORVANE_CHAIN_DEPTH", c.depth);
        ScopedEnv no_chain("CORVANE_NO_CHAIN", c.no_chain);
        Runtime runtime(corvane_test::kRam32);
        EXPECT_EQ(runtime.chain_depth_limit, c.limit)
            << (c.depth ? c.depth : "(unset)") << " / " << (c.no_chain ? c.no_chain : "(unset)");
    }
}

TEST(RuntimeSwitches, CountDispatchesFollowsAnyOfThreeSwitches) {
    for (const char* name :
         {"CORVANE_REPORT_DISPATCH_COUNT", "CORVANE_PROFILE_DISPATCH", "CORVANE_COUNT_PC"}) {
        // An empty value is enough to switch counting on. The guard ends with each pass, so each
        // variable is tested without the other two.
        ScopedEnv set(name, "");
        EXPECT_TRUE(Runtime(corvane_test::kRam32).count_dispatches) << name;
    }
    // With the guards gone, this expects that the environment the tests started in sets none of
    // the three.
    EXPECT_FALSE(Runtime(corvane_test::kRam32).count_dispatches);
}

TEST(RuntimeSwitches, MaxDispatchesMustBeAWholeNonZeroNumber) {
    EXPECT_EQ(parse_max_dispatches(nullptr), 4'000'000'000ull);
    EXPECT_EQ(parse_max_dispatches(""), 4'000'000'000ull);
    EXPECT_EQ(parse_max_dispatches("100"), 100u);
    EXPECT_EQ(parse_max_dispatches("0x10"), 16u);
    EXPECT_EQ(parse_max_dispatches("017"), 15u);
    EXPECT_EQ(parse_max_dispatches("18446744073709551615"), UINT64_MAX);
    // Several of these would slip through a bare strtoull, which skips the space in " 5", wraps
    // "-1" to a huge number and stops early in "12x" and "09". The long number is UINT64_MAX + 1,
    // one more than the largest accepted value.
    for (const char* bad : {"0", "12x", "-1", " 5", "0x", "09", "18446744073709551616", "1e9"}) {
        try {
            parse_max_dispatches(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid CORVANE_MAX_DISPATCHES value: ") + bad);
        }
    }
    ScopedEnv set("CORVANE_MAX_DISPATCHES", "0x20");
    EXPECT_EQ(max_dispatches_from_environment(), 32u);
}

}  // namespace
