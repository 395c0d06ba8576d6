// The ready choice, switches at HLE returns and starvation checks, the deadlock stop, pacing.

#include <cstring>

#include "kernel_fixture.h"
#include "kit/kernel/kernel_hooks.h"

namespace kernel_test {
namespace {

using halvard::ThreadStatus;

constexpr uint32_t entry = 0x08900100;

std::string at(const std::string& name, uint64_t now) { return name + "@" + std::to_string(now); }

TEST_F(KernelTest, ReadyChoiceTakesTheBestPriorityThenTheFirstReady) {
    const int32_t low = k().create_thread("low", entry, 20, 0x1000, 0, 0);
    const int32_t first = k().create_thread("first", entry, 10, 0x1000, 0, 0);
    const int32_t second = k().create_thread("second", entry, 10, 0x1000, 0, 0);
    for (int32_t uid : {low, first, second})
        k().start_thread(cpu(), uid, 0, 0);
    EXPECT_EQ(k().best_ready_thread()->id, first);
    k().make_ready(*k().find_thread(first));  // ready again: behind the other of its priority
    EXPECT_EQ(k().best_ready_thread()->id, second);
    // A suspended thread is passed over even at the front, so the choice falls to "first" behind
    // it.
    k().find_thread(second)->suspended = true;
    EXPECT_EQ(k().best_ready_thread()->id, first);
}

TEST_F(KernelTest, OnlyABetterPriorityPreemptsAtAnHleReturn) {
    // finish64 splits its value over two registers: 0x0000000100000002 gives v0 = 2, the low word,
    // and v1 = 1, the high word.
    const uint32_t wide = hle("wide", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().finish64(ctx, 0x0000000100000002ull);
    });
    const uint32_t body = routine({[&](Context& ctx, uint32_t) {
        events.push_back(halvard::kernel().find_thread(halvard::kernel().current_thread)->name);
        ctx.pc = halvard::thread_exit_address;
    }});
    // Main runs at priority 32. Starting "equal" at 32 returns straight to main, while "better" at
    // 16 takes over at the return of the start call. The 0 that call left in main's v0 must
    // survive until main runs again.
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = static_cast<uint32_t>(k().create_thread("equal", body, 32, 0x1000, 0, 0));
            call(ctx, start_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("main after equal");
            ctx.gpr[reg::a0] = static_cast<uint32_t>(k().create_thread("better", body, 16, 0x1000, 0, 0));
            call(ctx, start_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("main after better v0=" + std::to_string(ctx.gpr[reg::v0]));
            call(ctx, wide, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("v0=" + std::to_string(ctx.gpr[reg::v0]) + " v1=" + std::to_string(ctx.gpr[reg::v1]));
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    // When "better" ends, "equal" has been ready longer than the preempted main thread.
    EXPECT_EQ(events, (std::vector<std::string>{"main after equal", "better", "equal", "main after better v0=0",
                                                "v0=2 v1=1"}));
}

TEST_F(KernelTest, EqualPrioritiesTakeTurnsAtStarvationChecks) {
    uint32_t loop_a = 0, loop_b = 0;
    auto turn = [&](const std::string& name, const uint32_t& self) {
        // self is held by reference because loop_a and loop_b get their addresses only after turn
        // has built the block; name is copied because it refers to a temporary.
        return [&, name](Context& ctx, uint32_t next) {
            events.push_back(at(name, k().now_us));
            // The sixth turn stops the run before another check, so the last time seen is 5000:
            // five checks at 1000 us each.
            if (events.size() == 6) {
                call(ctx, stop_stub, next);
                return;
            }
            // pc is set before the check because the switch saves the context as it stands; the
            // thread later resumes at its own loop.
            ctx.pc = self;
            k().on_starvation(ctx);
        };
    };
    loop_a = routine({turn("A", loop_a)});
    loop_b = routine({turn("B", loop_b)});
    const uint32_t main = routine({[&](Context& ctx, uint32_t) {
        ctx.gpr[reg::a0] = static_cast<uint32_t>(k().create_thread("B", loop_b, 32, 0x1000, 0, 0));
        call(ctx, start_stub, loop_a);
    }});
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{at("A", 0), at("B", 1000), at("A", 2000), at("B", 3000),
                                                at("A", 4000), at("B", 5000)}));
}

// Byte i becomes seed + 7i modulo 256, so from 0x11 the bytes run 0x11, 0x18, 0x1F. The seeds 0x11
// and 0x5A give different values at every byte, so a register left over from B cannot match
// main's. Register 0 is put back to 0, as it reads on MIPS.
void fill(Context& ctx, uint8_t seed) {
    auto* bytes = reinterpret_cast<uint8_t*>(&ctx);
    for (size_t i = 0; i < sizeof(Context); ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    ctx.gpr[0] = 0;
}

TEST_F(KernelTest, ASwitchSavesAndRestoresTheWholeContext) {
    Context saved{};
    uint32_t b_loop = 0;
    b_loop = routine({[&](Context& ctx, uint32_t) {
        fill(ctx, 0x5A);
        ctx.pc = b_loop;
        k().on_starvation(ctx);
    }});
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = static_cast<uint32_t>(k().create_thread("B", b_loop, 32, 0x1000, 0, 0));
            call(ctx, start_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            fill(ctx, 0x11);
            ctx.pc = next;
            // Copied once pc holds the resume address, so the later comparison covers pc as well.
            saved = ctx;
            k().on_starvation(ctx);  // B runs and clobbers every register, then yields back
        },
        [&](Context& ctx, uint32_t next) {
            EXPECT_EQ(std::memcmp(&saved, &ctx, sizeof(Context)), 0);
            events.push_back("compared");
            ctx.pc = stop_stub;
        },
    });
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{"compared"}));
    EXPECT_EQ(k().now_us, 2000u);
}

TEST_F(KernelTest, DeadlockStopsWithTheThreadListWithoutPacing) {
    const uint32_t sleep = hle("sleep", [](corvane::Runtime&, Context& ctx) {
        halvard::WaitState wait;
        wait.type = halvard::WaitType::sleep;
        halvard::kernel().block(ctx, wait, 0);
    });
    uint32_t resume = 0;
    // Main sleeps with nothing to wake it, and "idle-one" is created but not started, so no thread
    // can become ready. Uid 257 goes to main's stack block, which is why "idle-one" is 258.
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            k().create_thread("idle-one", entry, 40, 0x1000, 0, 0);
            resume = next;
            call(ctx, sleep, next);
        },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(),
              "PSP scheduler deadlock: no runnable thread"
              "\n  uid=256 name=module_start status=waiting wait=sleep object=0 resume=" +
                  corvane::hex32(resume) + "\n  uid=258 name=idle-one status=dormant");
    // Vblanks keep passing while nothing can run, and the run is given up at number 18001, about
    // 300 seconds of game time at 16683 us each.
    EXPECT_EQ(k().vblank_count, 18001u);
    EXPECT_EQ(k().now_us, 18001u * 16683u);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(cpu().pc, halvard::idle_address);
    EXPECT_EQ(corvane::runtime_thread_uid(), -3);
    EXPECT_NE(k().describe_threads().find("uid=256 module_start prio=0x00000020 waiting wait=sleep object=0"),
              std::string::npos)
        << k().describe_threads();
}

TEST_F(KernelTest, AThreadSpinningOnHleCallsIsChargedTheRealTimeItTakes) {
    struct Case {
        int step_ms, calls;
        uint64_t charged_us;
    };
    // The first call starts the measurement; a charge needs 100 ms and is at most 250 ms.
    const Case cases[] = {{30, 13, 360000}, {400, 2, 250000}, {50, 2, 0}};
    // With 30 ms steps the first of 13 calls only sets the start; calls 5, 9 and 13 then each
    // charge 120 ms, 360 ms in all. The single 400 ms gap is cut to 250 ms, and the 50 ms one
    // stays under the threshold.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ms);
        // Another SetUp gives each case a kernel whose now_us starts at 0. The fake clock is not
        // reset, so only differences in it count.
        SetUp();
        int calls = 0;
        uint32_t spin = 0;
        spin = routine({[&](Context& ctx, uint32_t) {
            if (calls++ == c.calls) {
                call(ctx, stop_stub, spin);
                return;
            }
            clock.now += std::chrono::milliseconds(c.step_ms);
            call(ctx, nop_stub, spin);
        }});
        run(spin);
        EXPECT_EQ(k().now_us, c.charged_us);
        TearDown();
    }
}

TEST_F(KernelTest, PacingSleepsOnlyWhenPaced) {
    // Unpaced goes first: SetUp does not clear clock.sleeps, so sleeps left by a paced run would
    // fail the empty check.
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced);
        SetUp();
        k().paced = paced;
        int hook_calls = 0;
        k().pace_hook = [&](std::chrono::steady_clock::time_point) { ++hook_calls; };
        const int64_t slept = delay_and_stop(100000);
        EXPECT_EQ(k().now_us, 100000u);
        if (!paced) {
            EXPECT_TRUE(clock.sleeps.empty());
            EXPECT_EQ(hook_calls, 0);
        } else {
            // Anchored at the first vblank, then held to real time within a millisecond.
            EXPECT_GE(slept, 100000 - 16683 - 1000);
            EXPECT_LE(slept, 100000 - 16683);
            EXPECT_GT(hook_calls, 0);
        }
        TearDown();
    }
}

TEST_F(KernelTest, FastLoadingPacesAtSixteenTimesRealTimeFromTheStepItStartsIn) {
    k().paced = true;
    // Fast from the second vblank on: the step that finds it is paced at the fast rate too.
    halvard::kernel_hooks().fast_loading_active = [] { return halvard::kernel().now_us > 16683; };
    const int64_t slept = delay_and_stop(100000);
    // Cleared before the ASSERT below, which on failure leaves the test at once and would skip a
    // later cleanup.
    halvard::kernel_hooks().fast_loading_active = nullptr;
    ASSERT_EQ(k().now_us, 100000u);
    // Anchored at the first vblank, then 83,317 us of game time at sixteen times real time,
    // held within the lead of a millisecond of game time.
    const int64_t fast_real = (100000 - 16683) / 16;
    // In whole numbers 83317 / 16 is 5207 us and 1000 / 16 is 62 us, so the sleep must fall
    // between 5145 and 5207 us.
    EXPECT_GE(slept, fast_real - 1000 / 16);
    EXPECT_LE(slept, fast_real);
}

}  // namespace
}  // namespace kernel_test
