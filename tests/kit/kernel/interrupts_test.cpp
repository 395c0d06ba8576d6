// Vblanks, the interrupt queue, guest calls, virtual timers and callbacks.

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using halvard::ThreadStatus;
using halvard::WaitType;

// Checks how the kernel turns virtual time into vblanks and timer calls, and how it runs guest
// code for interrupts, guest calls and callbacks. Some tests move the clock and inspect the
// pending queue without running anything. Others build guest functions from host steps with
// routine(), run them and compare the order of recorded events; a step ends by setting pc or by
// calling a stub that continues at the next step. Interrupt handlers finish through a return
// address, where the kernel takes their v0 and starts the next queued call before threads go on.
constexpr uint32_t entry = 0x08900100;
// Microseconds between vblanks, about 59.94 per second; on a fresh kernel the first falls at 16683
// and the sixth at 100098.
constexpr uint64_t period = 16683;

// Reads the low word first, as the guest stores 64-bit values. The high word is widened before the
// shift, since shifting a 32-bit value by 32 is undefined.
uint64_t load64(corvane::GuestMemory& memory, uint32_t address) {
    return memory.load32(address) | (uint64_t{memory.load32(address + 4)} << 32);
}

TEST_F(KernelTest, AClockJumpProcessesEveryVblankItPassed) {
    std::vector<uint64_t> seen;
    // Records the time the kernel reports during each vblank. Listeners must see that vblank's own
    // time and not the time the clock jumped to.
    k().vblank_listeners.push_back([&] { seen.push_back(k().last_vblank_us); });
    // The entry holds the handler address, its argument and whether it is enabled. Sub-number 0 is
    // disabled, so each vblank queues one call and not two.
    k().interrupt_handlers[30][1] = {0x08900200, 0x55, true};
    k().interrupt_handlers[30][0] = {0x08900300, 0x66, false};
    // Exactly 6 * 16683, so the test also fixes the boundary: a vblank due at the current time is
    // processed now.
    k().advance_clock(100098);
    k().process_timers();

    EXPECT_EQ(seen, (std::vector<uint64_t>{period, 2 * period, 3 * period, 4 * period, 5 * period, 6 * period}));
    EXPECT_EQ(k().vblank_count, 6u);
    EXPECT_EQ(k().next_vblank_us, 7 * period);
    ASSERT_EQ(k().pending_interrupts.size(), 6u);
    const halvard::InterruptCall& call = k().pending_interrupts.front();
    EXPECT_EQ(call.handler, 0x08900200u);
    // The sub-number comes first, then the registered argument.
    EXPECT_EQ(call.args[0], 1u);
    EXPECT_EQ(call.args[1], 0x55u);
    EXPECT_EQ(call.argc, 4u);
}

TEST_F(KernelTest, VblankWaitsEndAfterTheirCount) {
    for (int32_t count : {1, 3}) {
        SCOPED_TRACE(count);
        const int32_t uid = k().create_thread("w", entry, 32, 0x1000, 0, 0);
        halvard::Thread& t = *k().find_thread(uid);
        // Puts the thread to sleep by hand, with the number of vblanks to wait for in wait.object,
        // so no guest code has to run.
        t.status = ThreadStatus::waiting;
        t.wait.type = WaitType::vblank;
        t.wait.object = count;
        int woke_at = 0;
        // Stops at the first wake-up. If the thread never wakes, woke_at stays 0 and the
        // comparison fails.
        for (int n = 1; n <= 3 && woke_at == 0; ++n) {
            // Takes the absolute time of the next vblank, so each round passes exactly one. With a
            // count of 3 the thread stays waiting for two rounds and is ready in the third.
            k().advance_clock(k().next_vblank_us);
            k().process_timers();
            if (t.status == ThreadStatus::ready)
                woke_at = n;
        }
        EXPECT_EQ(woke_at, count);
    }
}

TEST_F(KernelTest, QueuedInterruptsRunInOrderBeforeTheThreadThenABetterThreadFirst) {
    int32_t better = 0;
    std::vector<uint32_t> completions;
    const uint32_t body = routine({[&](Context& ctx, uint32_t) {
        events.push_back("better");
        ctx.pc = halvard::thread_exit_address;
    }});
    // The inner steps copy the name because the parameter refers to a temporary string that is
    // gone once the handler has been built. Everything else is captured by reference, including
    // `better`, which main fills in later.
    auto handler = [&](const std::string& name) {
        return routine({
            [&, name](Context& ctx, uint32_t next) {
                events.push_back(name + " a0=" + std::to_string(ctx.gpr[reg::a0]) + " a1=" + std::to_string(ctx.gpr[reg::a1]) +
                                 " sp=" + corvane::hex32(ctx.gpr[reg::sp]) + " ra=" + corvane::hex32(ctx.gpr[reg::ra]));
                if (name == "first") {
                    ctx.gpr[reg::a0] = static_cast<uint32_t>(better);
                    // Makes the better thread ready from inside the first handler. Its event must
                    // still come after the second handler's, since queued interrupts finish before
                    // threads are chosen.
                    call(ctx, start_stub, next);  // no switch inside an interrupt
                } else {
                    ctx.pc = next;
                }
            },
            [&, name](Context& ctx, uint32_t) {
                // The answer passed to the completion function given when the interrupt was
                // queued.
                ctx.gpr[reg::v0] = name == "first" ? 11 : 22;
                ctx.pc = halvard::interrupt_return_address;
            },
        });
    };
    const uint32_t first = handler("first"), second = handler("second");
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            better = k().create_thread("better", body, 16, 0x1000, 0, 0);
            for (uint32_t h : {first, second})
                k().queue_interrupt({h, {h == first ? 1u : 2u, 7}, 2, [&](uint32_t r) { completions.push_back(r); }, {}});
            // Kept across both interrupts: the handlers see a1 as 7 and leave 11 and 22 in v0, yet
            // main must read 42 after the stub.
            ctx.gpr[reg::a1] = 42;
            call(ctx, nop_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("main v0=" + std::to_string(ctx.gpr[reg::v0]));
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    // Both handlers start with the same sp, so the second begins on an unwound stack and not below
    // the first one's frame.
    EXPECT_EQ(events, (std::vector<std::string>{"first a0=1 a1=7 sp=0x081FFFC0 ra=0x08800004",
                                                "second a0=2 a1=7 sp=0x081FFFC0 ra=0x08800004", "better",
                                                "main v0=42"}));
    EXPECT_EQ(completions, (std::vector<uint32_t>{11, 22}));
}

TEST_F(KernelTest, GuestCallsNestAndReturnLastInFirstOut) {
    // a0 target, a1 argument; the call's result is the guest function's v0 + 1.
    const uint32_t guest_call = hle("guest_call", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().call_guest(ctx, ctx.gpr[reg::a0], {ctx.gpr[reg::a1], 0, 0, 0, 0, 0, 0, 0},
                                     [](Context& c, uint32_t r) { halvard::kernel().finish(c, r + 1); }, 4);
    });
    const uint32_t inner = routine({[&](Context& ctx, uint32_t) {
        events.push_back("inner a0=" + std::to_string(ctx.gpr[reg::a0]));
        ctx.gpr[reg::v0] = 7;
        ctx.pc = ctx.gpr[reg::ra];
    }});
    uint32_t outer_ra = 0;
    const uint32_t outer = routine({
        [&](Context& ctx, uint32_t next) {
            events.push_back("outer a0=" + std::to_string(ctx.gpr[reg::a0]));
            // Saved because the nested call replaces ra; the last step needs the original to
            // return to its own caller.
            outer_ra = ctx.gpr[reg::ra];
            ctx.gpr[reg::a0] = inner;
            ctx.gpr[reg::a1] = 5;
            call(ctx, guest_call, next);
        },
        [&](Context& ctx, uint32_t) {
            events.push_back("outer got " + std::to_string(ctx.gpr[reg::v0]));
            ctx.gpr[reg::v0] *= 10;
            ctx.pc = outer_ra;
        },
    });
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = outer;
            ctx.gpr[reg::a1] = 1;
            call(ctx, guest_call, next);
        },
        [&](Context& ctx, uint32_t) {
            events.push_back("main got " + std::to_string(ctx.gpr[reg::v0]));
            // Both calls have been closed by now, so arriving at this address must stop the run
            // with a reason.
            ctx.pc = halvard::guest_call_return_address;  // a return with no call open
        },
    });
    run(main);
    // The inner 7 becomes 8 on return, the outer function multiplies it to 80, and its own return
    // makes 81. A mix-up of the two open calls would change these numbers.
    EXPECT_EQ(events, (std::vector<std::string>{"outer a0=1", "inner a0=5", "outer got 8", "main got 81"}));
    EXPECT_EQ(runtime->stop_reason(), "guest call returned in a thread that made none");
    EXPECT_TRUE(k().guest_calls.empty());
}

TEST_F(KernelTest, VirtualTimerReschedulesByItsHandlersAnswerAndStopsOnZero) {
    const int32_t timer = 700;
    k().vtimers[timer] = halvard::VTimer{"t", true, 0, 0, 1000, 0, 0x99};
    // One answer per firing: 500 moves the schedule from 1000 to 1500, and 0 ends it. A third
    // firing would make at() throw.
    std::vector<uint32_t> answers{500, 0};
    const uint32_t handler = routine({[&](Context& ctx, uint32_t) {
        events.push_back("now=" + std::to_string(k().now_us) + " a0=" + std::to_string(ctx.gpr[reg::a0]) +
                         " a3=" + corvane::hex32(ctx.gpr[reg::a3]) +
                         " schedule=" + std::to_string(load64(memory(), ctx.gpr[reg::a1])) +
                         " value=" + std::to_string(load64(memory(), ctx.gpr[reg::a2])));
        ctx.gpr[reg::v0] = answers.at(events.size() - 1);
        ctx.pc = ctx.gpr[reg::ra];
    }});
    k().vtimers[timer].handler = handler;
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            // Sleeps well past both firings, so virtual time can reach 1000 and 1500 while no
            // thread is running.
            ctx.gpr[reg::a0] = 5000;
            call(ctx, delay_stub, next);
        },
        [&](Context& ctx, uint32_t next) { call(ctx, stop_stub, next); },
    });
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{"now=1000 a0=700 a3=0x00000099 schedule=1000 value=1000",
                                                "now=1500 a0=700 a3=0x00000099 schedule=1500 value=1500"}));
    const halvard::VTimer& t = k().vtimers[timer];
    // An answer of 0 removes the handler but does not stop the timer, which goes on counting to
    // 5000 by the end of the delay.
    EXPECT_EQ(t.handler, 0u);
    EXPECT_TRUE(t.active);
    EXPECT_EQ(k().vtimer_value(t), 5000u);
}

TEST_F(KernelTest, TimersFiringInOnePassEachReadTheirOwnClocks) {
    k().vtimers[701] = halvard::VTimer{"a", true, 0, 0, 1000, 0x08900400, 0};
    // Starts with 300 already counted, so at time 5000 its value is 5300 while the first timer
    // shows 5000.
    k().vtimers[702] = halvard::VTimer{"b", true, 0, 300, 2000, 0x08900500, 0};
    k().now_us = 5000;
    k().process_timers();
    ASSERT_EQ(k().pending_interrupts.size(), 2u);

    ASSERT_TRUE(k().begin_pending_interrupt(cpu()));
    EXPECT_EQ(cpu().pc, 0x08900400u);
    // Both timers pass their clocks through the same two guest addresses. The values must be
    // written when a call begins; written at queueing time, the second timer's would replace the
    // first's before its handler ran.
    EXPECT_EQ(load64(memory(), halvard::vtimer_schedule_address), 1000u);
    EXPECT_EQ(load64(memory(), halvard::vtimer_value_address), 5000u);

    // The first handler's answer, 0, meaning no further firing.
    cpu().gpr[reg::v0] = 0;
    k().interrupt_return_stub(cpu());  // starts the second call at once
    EXPECT_EQ(cpu().pc, 0x08900500u);
    EXPECT_EQ(load64(memory(), halvard::vtimer_schedule_address), 2000u);
    EXPECT_EQ(load64(memory(), halvard::vtimer_value_address), 5300u);
}

TEST_F(KernelTest, CallbacksNotifiedTwiceAreDeliveredOnceToTheirOwner) {
    const int32_t owner = k().create_thread("owner", entry, 32, 0x1000, 0, 0);
    const int32_t stranger = k().create_thread("stranger", entry, 32, 0x1000, 0, 0);
    k().callbacks[800] = halvard::Callback{"mine", 0x08900600, 9, owner};
    k().callbacks[801] = halvard::Callback{"theirs", 0x08900700, 0, stranger};
    k().notify_callback(800, 1);
    // A second notification before delivery raises the count to 2 and replaces the argument 1 with
    // 2; it does not queue another call.
    k().notify_callback(800, 2);
    k().notify_callback(801, 3);
    k().notify_callback(999, 4);  // unknown: nothing

    // Delivery looks at the current thread's callbacks, so the owner is made current without
    // running it.
    k().current_thread = owner;
    EXPECT_TRUE(k().deliver_callbacks());
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    const halvard::InterruptCall& call = k().pending_interrupts.front();
    EXPECT_EQ(call.handler, 0x08900600u);
    // The arguments are the number of notifications, the latest notification's argument and the
    // callback's own argument, 9.
    EXPECT_EQ((std::array<uint32_t, 3>{call.args[0], call.args[1], call.args[2]}), (std::array<uint32_t, 3>{2, 2, 9}));
    EXPECT_EQ(k().callbacks[800].notify_count, 0u);
    EXPECT_FALSE(k().deliver_callbacks()) << "delivered twice";
    // The other thread's callback stays pending, as only its owner may take it.
    EXPECT_TRUE(k().callbacks[801].notified);
}

}  // namespace
}  // namespace kernel_test
