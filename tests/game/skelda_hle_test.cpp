// The game's extra HLE: the five kernel answers, and the flip counter with its
// switches (read once per process, so each environment runs in its own process;
// see CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "game/skelda_hle.h"
#include "game/test_hooks.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace {

namespace reg = corvane::reg;

constexpr uint32_t ram_size = 0x2000000;
// PSP main memory starts at 0x08000000, so this address lies 9 MiB into the 32 MiB given to the
// runtime, with room after it for the small buffers used below.
constexpr uint32_t scratch = 0x08900000;

class SkeldaHle : public ::testing::Test {
protected:
    // The kernel state is shared by the whole process and outlives a test, so it is reset first.
    // The NID table must be in the runtime before handlers are bound or looked up by name.
    void SetUp() override {
        halvard::reset_kernel_for_tests();
        runtime = std::make_unique<corvane::Runtime>(ram_size);
        corvane::add_builtin_nid_table(runtime->nid_registry);
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
    }

    // Calls the handler bound for (module, name) with a0 to a3; answers v0.
    uint32_t call(const std::string& module, const std::string& name, uint32_t a0 = 0, uint32_t a1 = 0,
                  uint32_t a2 = 0, uint32_t a3 = 0) {
        // Handlers are bound by number, so the name is turned into its NID first.
        const corvane::HleHandler handler = registrar->bound_function(module, corvane::nid_of_name(name));
        EXPECT_TRUE(handler) << module << "::" << name << " is not bound";
        // EXPECT_TRUE only records a failure and goes on, so this return keeps an empty handler
        // from being called.
        if (!handler) return 0xDEADBEEF;
        corvane::AllegrexContext& ctx = runtime->cpu();
        // v0 starts with a value no test expects, so a handler that forgets to write its answer
        // cannot pass for one that answered 0.
        ctx.gpr[reg::v0] = 0xDEADBEEF;
        ctx.gpr[reg::a0] = a0;
        ctx.gpr[reg::a1] = a1;
        ctx.gpr[reg::a2] = a2;
        ctx.gpr[reg::a3] = a3;
        handler(*runtime, ctx);
        return ctx.gpr[reg::v0];
    }

    corvane::GuestMemory& memory() { return runtime->memory; }

    std::unique_ptr<corvane::Runtime> runtime;
    // Built on *runtime and declared after it, so it is destroyed first and does not outlive the
    // runtime it refers to.
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

// Any value counts, even one that no test knows: the plain tests stay out of every process started
// for a scenario.
bool in_scenario() { return std::getenv("SKELDA_GAME_TEST_SCENARIO") != nullptr; }

TEST_F(SkeldaHle, SetVTimerHandlerChangesScheduleHandlerAndArgumentOnly) {
    if (in_scenario()) GTEST_SKIP();
    halvard::register_skelda_hle(*registrar);
    halvard::Kernel& k = halvard::kernel();
    halvard::VTimer timer;
    timer.name = "timer";
    timer.active = true;
    // Each field gets a value of its own, so one overwritten with another field's content shows in
    // the checks below.
    timer.base = 11;
    timer.accumulated = 22;
    timer.schedule = 33;
    k.vtimers[0x120] = timer;

    // The schedule is a 64-bit value in two words, low word first: 7 here and 5 at scratch + 4
    // make 0x0000000500000007.
    memory().store32(scratch, 0x00000007);
    memory().store32(scratch + 4, 0x00000005);
    EXPECT_EQ(call("ThreadManForUser", "sceKernelSetVTimerHandler", 0x120, scratch, 0x08812340, 0x99), 0u);
    const halvard::VTimer& set = k.vtimers.at(0x120);
    EXPECT_EQ(set.schedule, 0x0000000500000007ull);
    EXPECT_EQ(set.handler, 0x08812340u);
    EXPECT_EQ(set.common, 0x99u);
    EXPECT_EQ(set.name, "timer");
    EXPECT_TRUE(set.active);
    EXPECT_EQ(set.base, 11u);
    EXPECT_EQ(set.accumulated, 22u);

    // No schedule address: the schedule becomes 0.
    EXPECT_EQ(call("ThreadManForUser", "sceKernelSetVTimerHandler", 0x120, 0, 0x08812350, 1), 0u);
    EXPECT_EQ(k.vtimers.at(0x120).schedule, 0u);
    EXPECT_EQ(k.vtimers.at(0x120).handler, 0x08812350u);

    // An id no timer has: the error, and nothing changes.
    EXPECT_EQ(call("ThreadManForUser", "sceKernelSetVTimerHandler", 0x121, scratch, 0x1, 0x2),
              halvard::error_unknown_vtimer);
    // Still one timer: looking up an unknown id must not add an entry, as a map's operator[]
    // would.
    EXPECT_EQ(k.vtimers.size(), 1u);
    EXPECT_EQ(k.vtimers.at(0x120).handler, 0x08812350u);
}

TEST_F(SkeldaHle, USec2SysClockWritesTheWholeWidenedValue) {
    if (in_scenario()) GTEST_SKIP();
    halvard::register_skelda_hle(*registrar);
    // Both words start as all ones, so the high word must really be written to become 0.
    memory().store32(scratch, 0xFFFFFFFF);
    memory().store32(scratch + 4, 0xFFFFFFFF);
    // The argument has its top bit set. Widened as a signed number it would leave 0xFFFFFFFF in
    // the high word; the 0 expected below shows that it is taken as unsigned.
    EXPECT_EQ(call("ThreadManForUser", "sceKernelUSec2SysClock", 0x89ABCDEF, scratch), 0u);
    EXPECT_EQ(memory().load32(scratch), 0x89ABCDEFu);
    EXPECT_EQ(memory().load32(scratch + 4), 0u);
    // A result address of 0 is accepted and the call still answers 0.
    EXPECT_EQ(call("ThreadManForUser", "sceKernelUSec2SysClock", 5, 0), 0u);
}

TEST_F(SkeldaHle, ThreadmanIdListCountsNoIdsAndLeavesTheBuffer) {
    if (in_scenario()) GTEST_SKIP();
    halvard::register_skelda_hle(*registrar);
    // The count lies 0x100 bytes past the buffer, well clear of the four ids of room the call is
    // told about.
    const uint32_t buffer = scratch, count = scratch + 0x100;
    memory().store32(buffer, 0x12345678);
    // 7 is neither the expected count nor a cleared word, so the check for 0 proves that the
    // handler wrote it.
    memory().store32(count, 7);
    EXPECT_EQ(call("ThreadManForUser", "sceKernelGetThreadmanIdList", 1, buffer, 4, count), 0u);
    EXPECT_EQ(memory().load32(count), 0u);
    EXPECT_EQ(memory().load32(buffer), 0x12345678u);

    memory().store32(count, 7);
    // With a count address of 0 there is nowhere to write the count; the 7 from before must
    // survive and the call still answers 0.
    EXPECT_EQ(call("ThreadManForUser", "sceKernelGetThreadmanIdList", 1, buffer, 4, 0), 0u);
    EXPECT_EQ(memory().load32(count), 7u);
    EXPECT_EQ(memory().load32(buffer), 0x12345678u);
}

TEST_F(SkeldaHle, RotateReadyQueueAndGpiAnswerZero) {
    if (in_scenario()) GTEST_SKIP();
    halvard::register_skelda_hle(*registrar);
    EXPECT_EQ(call("ThreadManForUser", "sceKernelRotateThreadReadyQueue", 0x20), 0u);
    EXPECT_EQ(call("UtilsForUser", "sceKernelGetGPI"), 0u);  // SKELDA_TEST_UNLOCK_ALL unset
}

// SKELDA_GAME_TEST_SCENARIO=flips, with SKELDA_EXIT_AT_FRAME=3, SKELDA_FRAME_LOG=2,
// SKELDA_PACED_FROM=2 and SKELDA_TEST_UNLOCK_ALL=1.
TEST_F(SkeldaHle, FlipScenario) {
    const char* scenario = std::getenv("SKELDA_GAME_TEST_SCENARIO");
    if (scenario == nullptr || std::string(scenario) != "flips") GTEST_SKIP() << "runs in its own process";
    int display_flips = 0;
    bool stopped_before_display = false;
    // Stands in for the display and has to be bound before register_skelda_hle, whose flip counter
    // then runs together with it when the name is called.
    registrar->add("sceDisplay", "sceDisplaySetFrameBuf", [&](corvane::Runtime& rt, corvane::AllegrexContext&) {
        ++display_flips;
        // Once true it stays true, so one flip that reached the display after the stop is enough
        // to fail the check at the end.
        stopped_before_display = stopped_before_display || rt.stopped();
    });
    halvard::Kernel& k = halvard::kernel();

    ::testing::internal::CaptureStdout();
    halvard::register_skelda_hle(*registrar);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[skelda] SKELDA_PACED_FROM=2: unpaced until that flip, paced to real time from it\n"
              "[skelda] TEST SWITCH: unlock all (SKELDA_TEST_UNLOCK_ALL=1: sceKernelGetGPI returns 1, which the "
              "frontend's lock checks read as everything unlocked; a sweep instrument, never for play)\n");
    // paced is optional: it must hold a value here, and that value is false, because pacing waits
    // for flip 2.
    ASSERT_TRUE(k.paced.has_value());
    EXPECT_FALSE(*k.paced);
    EXPECT_EQ(call("UtilsForUser", "sceKernelGetGPI"), 1u);

    // A fixed clock makes the t= part of the printed line predictable.
    k.now_us = 4321;
    // Set by hand to see which flip clears it: not the first, but the second, where pacing begins.
    k.pacing_anchored = true;
    ::testing::internal::CaptureStdout();
    call("sceDisplay", "sceDisplaySetFrameBuf");
    EXPECT_TRUE(k.pacing_anchored);  // still unpaced: the reference stays
    call("sceDisplay", "sceDisplaySetFrameBuf");
    EXPECT_TRUE(*k.paced);
    EXPECT_FALSE(k.pacing_anchored);  // paced from now: a fresh reference
    EXPECT_FALSE(runtime->stopped());
    // Flip 3 reaches the exit switch. No "frame 3" line is expected beside it, as the frame log is
    // set to 2 and logs flip 2 of these three.
    call("sceDisplay", "sceDisplaySetFrameBuf");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[skelda] paced from frame 2 t=4321\n"
              "[skelda] frame 2\n"
              "[skelda] exit at frame 3\n");
    EXPECT_EQ(display_flips, 3);  // the third flip still reaches the display
    // The runtime is stopped after the display handler has had the flip, so the last picture is
    // still shown.
    EXPECT_FALSE(stopped_before_display);
    EXPECT_TRUE(runtime->stopped());
    EXPECT_EQ(runtime->stop_reason(), "SKELDA_EXIT_AT_FRAME reached");
}

// SKELDA_GAME_TEST_SCENARIO=paced: the installation's line and the pacing it leaves,
// as SKELDA_GAME_TEST_LINE ("start", "ignored" or "unpaced") and
// SKELDA_GAME_TEST_PACED ("unset", "0" or "1") say.
TEST_F(SkeldaHle, PacedFromAtInstallation) {
    const char* scenario = std::getenv("SKELDA_GAME_TEST_SCENARIO");
    if (scenario == nullptr || std::string(scenario) != "paced") GTEST_SKIP() << "runs in its own process";
    ::testing::internal::CaptureStdout();
    halvard::register_skelda_hle(*registrar);
    // Whoever starts this scenario has to set all three variables read in this test: a std::string
    // may not be made from the null pointer that getenv gives for a missing one.
    const std::string line = std::getenv("SKELDA_GAME_TEST_LINE");
    const std::string value = std::getenv("SKELDA_PACED_FROM");
    // Three outcomes: 0 paces at once, a value that is no number is named and ignored, and
    // 18446744073709551615, the largest unsigned 64-bit number, is still a valid flip that pacing
    // waits for.
    const std::string expected = line == "start"     ? "[skelda] SKELDA_PACED_FROM=0: paced to real time from the start\n"
                                 : line == "ignored" ? "[skelda] SKELDA_PACED_FROM=" + value +
                                                           " is not a flip number; ignored\n"
                                                     : "[skelda] SKELDA_PACED_FROM=18446744073709551615: unpaced until "
                                                       "that flip, paced to real time from it\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
    const std::string paced = std::getenv("SKELDA_GAME_TEST_PACED");
    const halvard::Kernel& k = halvard::kernel();
    // "unset" is not the same as "0": the optional is left empty, where "0" means that it holds
    // false.
    if (paced == "unset") {
        EXPECT_FALSE(k.paced.has_value());
    } else {
        ASSERT_TRUE(k.paced.has_value());
        EXPECT_EQ(*k.paced, paced == "1");
    }
}

}  // namespace

namespace game_test_race_clock {
namespace {

using corvane::reg::ra;

// SKELDA_GAME_TEST_SCENARIO=race_clock, with SKELDA_TEST_RACE_CLOCK naming a file of two
// seeds and three frame times and SKELDA_TRACE_RAND=1: the frame timer answers only its
// call site and runs on without a jump when the times run out; the pinned srand and the
// counting rand replace the game's at the first flip, through both paths of the view.
TEST(RaceClockScenario, FrameTimerPinnedSrandAndCountingRand) {
    const char* scenario = std::getenv("SKELDA_GAME_TEST_SCENARIO");
    if (scenario == nullptr || std::string(scenario) != "race_clock") GTEST_SKIP() << "runs in its own process";
    halvard::reset_kernel_for_tests();
    corvane::Runtime runtime(0x2000000);
    corvane::add_builtin_nid_table(runtime.nid_registry);
    halvard::HleRegistrar registrar(runtime);
    halvard::Kernel& k = halvard::kernel();
    // The answer 777 marks calls that get through to the body beneath the race clock, which tells
    // them apart from the clock and from replayed times.
    registrar.add("ThreadManForUser", "sceKernelGetSystemTimeWide",
                  [&](corvane::Runtime&, corvane::AllegrexContext& ctx) { k.finish64(ctx, 777); });
    registrar.add("sceDisplay", "sceDisplaySetFrameBuf", [](corvane::Runtime&, corvane::AllegrexContext&) {});
    ::testing::internal::CaptureStdout();
    halvard::register_skelda_hle(registrar);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The line contains the path of the file, which differs between runs, so the parts around it
    // are searched for instead of comparing the whole.
    EXPECT_NE(out.find("[skelda] TEST SWITCH: race clock (SKELDA_TEST_RACE_CLOCK="), std::string::npos) << out;
    EXPECT_NE(out.find(": the AI team pick's seed 0x00000011, the race's seed 0x00000022, 2 frame times; a "
                       "scorecard instrument, never for play)\n"),
              std::string::npos)
        << out;

    corvane::AllegrexContext& ctx = runtime.cpu();
    const corvane::HleHandler timer = registrar.bound_function("ThreadManForUser", 0x82BC5777);
    // The timer decides by the return address, so the caller is set in ra before each call. The
    // 64-bit answer comes back with its low word in v0 and its high word in the register after it.
    auto time_at = [&](uint32_t caller) {
        ctx.gpr[ra] = caller;
        timer(runtime, ctx);
        return uint64_t{ctx.gpr[corvane::reg::v0]} | uint64_t{ctx.gpr[corvane::reg::v0 + 1]} << 32;
    };
    k.now_us = 5000;
    EXPECT_EQ(time_at(0x08800000), 777u);  // another caller: the body's own answer
    EXPECT_EQ(time_at(0x08804428), 5000u);  // not replaying yet: the clock

    // P at 0x08AB1A6C, the generator state at P + 88.
    const uint32_t p = 0x08C00000;
    runtime.memory.store32(0x08AB1A6C, p);
    runtime.register_function(0x088E0558, [](corvane::CorpusRuntime&, corvane::AllegrexContext&) {}, "srand");
    runtime.register_function(0x088E0568, [](corvane::CorpusRuntime&, corvane::AllegrexContext&) {}, "rand");
    ::testing::internal::CaptureStdout();
    halvard::test_hooks::flip(runtime, 1);
    // The race's srand: pinned, and the frame times start.
    ctx.gpr[corvane::reg::a0] = 0x1234;
    // This return address is what marks the call as the race's srand; it gets the file's second
    // seed, 0x22, in place of the 0x1234 passed in a0.
    ctx.gpr[ra] = 0x08860150;
    runtime.lookup_function(0x088E0558)(runtime, ctx);
    EXPECT_EQ(runtime.memory.load32(p + 88), 0x22u);
    // The replacement has to return as the guest function would, by setting pc to ra.
    EXPECT_EQ(ctx.pc, 0x08860150u);
    // The file's times are 100, 200 and 350. The first is the base, which is why two answers are
    // announced: 5000 + 200 - 100 = 5100, then 5000 + 350 - 100 = 5250.
    EXPECT_EQ(time_at(0x08804428), 5000u + 200 - 100);  // frames[1] + base - frames[0]
    EXPECT_EQ(time_at(0x08804428), 5000u + 350 - 100);
    k.now_us = 6000;
    // The last answer was 5250 at clock 5000, and the clock has moved on by 1000, so 6250 is
    // expected and the guest sees no jump.
    EXPECT_EQ(time_at(0x08804428), 6000u + 5250 - 5000);  // run out: on by the clock's advance
    // The counting rand, then again with every access on the view's slow path.
    ctx.gpr[ra] = 0x08812340;
    runtime.lookup_function(0x088E0568)(runtime, ctx);
    // One generator step from 0x22, kept to 32 bits, gives 3159792307. Its top bit is set, so v0
    // gets 1012308659 through the mask, while the state in memory keeps all 32 bits.
    const uint32_t after_one = 0x22u * 1103515245u + 12345u;
    EXPECT_EQ(runtime.memory.load32(p + 88), after_one);
    EXPECT_EQ(ctx.gpr[corvane::reg::v0], after_one & 0x7FFFFFFFu);
    // The second call goes on from the state the first one left, so the fast and slow paths must
    // agree on where and how the state is stored.
    runtime.view.slow_only = true;
    runtime.lookup_function(0x088E0568)(runtime, ctx);
    runtime.view.slow_only = false;
    EXPECT_EQ(runtime.memory.load32(p + 88), after_one * 1103515245u + 12345u);
    // The second flip prints the calls counted since the first. Both came from the same return
    // address, so they appear as one entry with *2.
    halvard::test_hooks::flip(runtime, 2);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[skelda] srand from 0x08860150 t=5000 seed 0x00001234 pinned to 0x00000022\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[skelda] frame times replayed from here: 2 answers\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[skelda] frame times: the replay ran out at t=6000; the port's own from here\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[skelda] rand calls frame 2: 0x08812340*2\n"), std::string::npos) << out;
    EXPECT_EQ(corvane::AllegrexContext::vfpu_dot_mode(), 1);  // a readable race-clock file sets it
}

}  // namespace
}  // namespace game_test_race_clock
