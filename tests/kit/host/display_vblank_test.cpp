// The vblank waits of sceDisplay run in a guest thread over the kernel, and the display
// queries from the kernel's clock and the flip registers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/host/vblank_waits.h"
#include "media_test_support.h"

namespace media_test {
namespace {

using kernel_test::Context;
namespace reg = kernel_test::reg;

// The virtual clock starts at 0, so vblank n falls at n x 16683 µs: the third at 50049.
constexpr uint64_t kPeriod = 16683;

// Waits have to run in a guest thread, because they put the caller to sleep until the kernel
// reaches a vblank. Queries need no thread and are invoked directly.
class DisplayVblank : public MediaTest {
protected:
    void SetUp() override {
        // The base creates the runtime that the registrar binds to, so it comes first.
        MediaTest::SetUp();
        halvard::HleRegistrar registrar(*runtime);
        halvard::register_display(registrar);
        halvard::register_vblank_waits(registrar);
    }

    // In a guest thread: sleeps `delay` µs, calls `function` with a0, and notes v0, the
    // virtual time and the vblank count after it.
    std::string wait_in_thread(const std::string& function, uint32_t a0, uint64_t delay = 0) {
        const uint32_t stub = stub_for("sceDisplay", function);
        std::string seen;
        // Each block ends in a call, and the next block runs once that call has returned. The
        // result of the wait is therefore read in the third block, not in the second.
        const uint32_t main = routine({
            [&, delay](Context& ctx, uint32_t next) {
                ctx.gpr[reg::a0] = static_cast<uint32_t>(delay);
                // Without a delay a stub that does nothing is called, so the thread reaches the
                // wait at time 0.
                call(ctx, delay > 0 ? delay_stub : nop_stub, next);
            },
            [&, stub, a0](Context& ctx, uint32_t next) {
                ctx.gpr[reg::a0] = a0;
                call(ctx, stub, next);
            },
            [&](Context& ctx, uint32_t next) {
                seen = "v0=" + std::to_string(ctx.gpr[reg::v0]) + " at " + std::to_string(k().now_us) + " vblank " +
                       std::to_string(k().vblank_count);
                call(ctx, stop_stub, next);
            },
        });
        run(main);
        // Any other reason would mean the run ended before the third block, with seen left empty.
        EXPECT_EQ(runtime->stop_reason(), "done");
        return seen;
    }
};

TEST_F(DisplayVblank, MultiCbWaitsForItsCountWithZeroAndOneBothTheNext) {
    struct Case {
        uint32_t count;
        std::string seen;
    };
    for (const Case& c : {Case{0, "v0=0 at 16683 vblank 1"}, Case{1, "v0=0 at 16683 vblank 1"},
                          Case{3, "v0=0 at 50049 vblank 3"}}) {
        SCOPED_TRACE(c.count);
        // Each case needs a new kernel: the expected times count from a clock at 0.
        SetUp();
        EXPECT_EQ(wait_in_thread("sceDisplayWaitVblankStartMultiCB", c.count), c.seen);
        TearDown();
    }
}

TEST_F(DisplayVblank, WaitVblankStartAndItsCallbackFormWaitForTheNextVblank) {
    for (const char* function : {"sceDisplayWaitVblankStart", "sceDisplayWaitVblankStartCB"}) {
        SCOPED_TRACE(function);
        SetUp();
        // After 20000 µs the first vblank, at 16683, has passed; the next is at 2 x 16683 = 33366.
        EXPECT_EQ(wait_in_thread(function, 0, 20000), "v0=0 at 33366 vblank 2");
        TearDown();
    }
}

// 500 µs after the vblank is inside the blanking, so the call answers 1 and the clock stays at
// 16683 + 500 = 17183. 900 µs is past the 816, so it sleeps until vblank 2 and answers 0.
TEST_F(DisplayVblank, WaitVblankReturnsAtOnceInTheBlankingInterval) {
    // 16683 x 14 / 286 = 816 µs of blanking after each vblank.
    EXPECT_EQ(wait_in_thread("sceDisplayWaitVblank", 0, kPeriod + 500), "v0=1 at 17183 vblank 1");
    TearDown();
    SetUp();
    EXPECT_EQ(wait_in_thread("sceDisplayWaitVblank", 0, kPeriod + 900), "v0=0 at 33366 vblank 2");
}

// invoke runs the handler with no guest thread to put to sleep, so an error code is returned
// instead of a wait.
TEST_F(DisplayVblank, AWaitOutsideAThreadIsRefused) {
    EXPECT_EQ(invoke("sceDisplay", "sceDisplayWaitVblankStart"), 0x800201A7u);
}

TEST_F(DisplayVblank, TheScanLineAndTheBlankingFlagFollowTheClock) {
    struct Case {
        uint64_t after;
        uint32_t line;
        uint32_t blank;
    };
    testing::internal::CaptureStderr();
    for (const Case& c : {Case{16000, 274, 1}, Case{8000, 137, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(c.after);
        k().last_vblank_us = 10 * kPeriod;
        k().now_us = k().last_vblank_us + c.after;
        EXPECT_EQ(invoke("sceDisplay", "sceDisplayGetCurrentHcount"), c.line);
        EXPECT_EQ(invoke("sceDisplay", "sceDisplayIsVblank"), c.blank);
    }
    // Each function prints its notice once, although both are called three times.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[display] sceDisplayGetCurrentHcount (UNVERIFIED: no game traced yet)\n"
              "[display] sceDisplayIsVblank (UNVERIFIED: no game traced yet)\n");
    EXPECT_EQ(halvard::current_line(500, 0, 0), 0u) << "a period of 0 gives line 0";
}

TEST_F(DisplayVblank, VcountIsTheLowWordOfTheVblankCount) {
    k().vblank_count = 5'000'000'000ull;
    // 5000000000 - 4294967296 = 705032704 is what the game reads once the 64-bit count has
    // outgrown a word.
    EXPECT_EQ(invoke("sceDisplay", "sceDisplayGetVcount"), static_cast<uint32_t>(5'000'000'000ull));
}

TEST_F(DisplayVblank, GetFrameBufReportsWhatTheGameSet) {
    invoke("sceDisplay", "sceDisplaySetFrameBuf", 0x00088000, 512, 3);
    constexpr uint32_t out = 0x08A00000;
    // The fill makes a skipped write visible, since the word keeps 0xEEEEEEEE.
    for (uint32_t i = 0; i < 3; ++i) memory().store32(out + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(invoke("sceDisplay", "sceDisplayGetFrameBuf", 0, 0, 0), 0u);
    EXPECT_EQ(memory().load32(out), 0xEEEEEEEEu) << "addresses of 0 are not written";

    EXPECT_EQ(invoke("sceDisplay", "sceDisplayGetFrameBuf", out, out + 4, out + 8), 0u);
    EXPECT_EQ(memory().load32(out), 0x00088000u) << "the game's own address, not the VRAM one";
    EXPECT_EQ(memory().load32(out + 4), 512u);
    EXPECT_EQ(memory().load32(out + 8), 3u);
}

TEST_F(DisplayVblank, FramePerSecIsTheNtscRateInF0) {
    corvane::AllegrexContext context{};
    // The rate is returned in a float register, so the handler gets a context of its own whose fpr
    // can be read afterwards.
    bound("sceDisplay", "sceDisplayGetFramePerSec")(*runtime, context);
    uint32_t bits = 0;
    std::memcpy(&bits, &context.fpr[0], 4);
    // The bits are compared as well, because a nearby float would pass the check below.
    EXPECT_EQ(bits, halvard::kFramesPerSecondBits);
    EXPECT_FLOAT_EQ(context.fpr[0], 59.94006f);
    EXPECT_EQ(context.gpr[reg::v0], 0u);
}

}  // namespace
}  // namespace media_test

namespace media_test {
namespace {

// SKELDA_TRACE_PACING and SKELDA_TRACE_PACING_FROM are read once per process: this runs in a
// process of its own with 3 lines from vblank 2.
class PacingTrace : public MediaTest {};

// A line holds the time in ms, the vblank, the µs since that vblank and the thread's name padded
// to 20 characters.
TEST_F(PacingTrace, PrintsFromItsVblankUpToItsLimit) {
    if (!std::getenv("SKELDA_TRACE_PACING"))
        GTEST_SKIP() << "runs in its own process with SKELDA_TRACE_PACING=3 and SKELDA_TRACE_PACING_FROM=2";
    k().current_thread = k().create_thread("main", 0x08900100, 32, 0x1000, 0, 0);
    testing::internal::CaptureStdout();
    k().vblank_count = 1;
    // Vblank 1 lies before the first traced one, so this call prints nothing and does not use up
    // one of the three lines.
    halvard::trace_pacing("sceDisplayWaitVblankStart");
    k().vblank_count = 2;
    k().last_vblank_us = 33366;
    // 33466 - 33366 gives the 100 us in the expected head.
    k().now_us = 33466;
    halvard::trace_pacing("sceDisplayWaitVblankStartMultiCB", 3);
    halvard::trace_pacing("sceDisplaySetFrameBuf");
    // An argument of 0 is still printed, unlike one left out as in the call above.
    halvard::trace_pacing("sceCtrlReadBufferPositive", 0);
    // This is the fourth call since vblank 2, past the limit of three, so it leaves no line.
    halvard::trace_pacing("sceDisplayGetVcount", 2);
    std::fflush(stdout);
    const std::string head = "[pacing]       33.466 ms v2       +  100 us main" + std::string(16, ' ') + " ";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), head + "sceDisplayWaitVblankStartMultiCB 3\n" + head +
                                                          "sceDisplaySetFrameBuf\n" + head +
                                                          "sceCtrlReadBufferPositive 0\n");
}

}  // namespace
}  // namespace media_test
