// Waits, time-outs, refusals, host waits and the shared wakers.

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using halvard::ThreadStatus;
using halvard::WaitType;

// Start address given to the threads that waiter() and running_host() make. Those tests set up and
// read thread state through kernel calls and never run guest code, so no routine is registered
// here.
constexpr uint32_t entry = 0x08900100;
// Guest word that carries a timeout in microseconds into a wait and the time left out of it, so a
// test must store it again before each wait.
constexpr uint32_t timeout_word = 0x08A00000;
constexpr int32_t sema_uid = 600;

// Builds the wait record that waiter() puts on a thread. The timeout address keeps its default, so
// a test that needs a timeout has to go through a real wait instead.
halvard::WaitState wait_for(uint32_t type, int32_t object, uint32_t value, uint32_t mode = 0, uint32_t result = 0) {
    halvard::WaitState wait;
    wait.type = type;
    wait.object = object;
    wait.value = value;
    wait.mode = mode;
    wait.result_address = result;
    return wait;
}

// Fixture that adds one empty semaphore and two guest-callable functions to the kernel fixture.
// Tests drive waits in two ways: guest routines under run(), which go through dispatch and the
// virtual clock, or direct kernel calls on threads put together by waiter() and running_host().
class WaitTest : public KernelTest {
protected:
    // The semaphore goes straight into the kernel's map with a count of 0, so a first wait for 1
    // must block. Several tests call SetUp and TearDown again for each case, to start from a new
    // kernel.
    void SetUp() override {
        KernelTest::SetUp();
        k().semaphores[sema_uid] = halvard::Semaphore{"s", 0, 0, 10, {}};
        // a0 uid, a1 count, a2 timeout address: the semaphore wait's kernel side.
        wait_sema = hle("wait_sema", [](corvane::Runtime&, Context& ctx) {
            halvard::Kernel& kn = halvard::kernel();
            halvard::Semaphore& s = kn.semaphores.at(static_cast<int32_t>(ctx.gpr[reg::a0]));
            const int32_t n = static_cast<int32_t>(ctx.gpr[reg::a1]);
            // The count is taken at once only when nobody is queued. Without the empty check, a
            // small request could overtake a larger one that has waited longer.
            if (s.waiters.empty() && s.count >= n) {
                s.count -= n;
                kn.finish(ctx, 0);
                return;
            }
            // The uid is queued before block() is called, so a block that is refused has to take
            // the entry out again. WaitInAnInterruptIsRefusedAndLeavesNoQueueEntry checks this.
            s.waiters.push_back(kn.current_thread);
            halvard::WaitState wait;
            wait.type = WaitType::sema;
            wait.object = static_cast<int32_t>(ctx.gpr[reg::a0]);
            wait.value = static_cast<uint32_t>(n);
            wait.timeout_address = ctx.gpr[reg::a2];
            kn.block(ctx, wait, 0);
        });
        signal_sema = hle("signal_sema", [](corvane::Runtime&, Context& ctx) {
            halvard::Kernel& kn = halvard::kernel();
            const int32_t uid = static_cast<int32_t>(ctx.gpr[reg::a0]);
            // The count must go up before the release, because release_semaphore_waiters() serves
            // the queue from the count it finds.
            kn.semaphores.at(uid).count += static_cast<int32_t>(ctx.gpr[reg::a1]);
            kn.release_semaphore_waiters(uid);
            kn.finish(ctx, 0);
        });
    }

    // A thread in a wait, made by hand for the wakers.
    int32_t waiter(const halvard::WaitState& wait) {
        // The thread is never started or blocked through the kernel; its state is written
        // directly. It therefore stands in no object's queue until the test puts the returned uid
        // there.
        const int32_t uid = k().create_thread("w", entry, 32, 0x1000, 0, 0);
        halvard::Thread& t = *k().find_thread(uid);
        t.status = ThreadStatus::waiting;
        t.wait = wait;
        // A marker value: a later 0 in v0 can only come from the waker that released the thread.
        t.context.gpr[reg::v0] = 0xDEAD;
        return uid;
    }

    // A thread "host" running and a thread "other" ready to take over when it waits.
    halvard::Thread& running_host(int32_t& uid, int32_t& other) {
        // The second thread must be ready before the host waits, or the kernel would have nothing
        // to switch to and current_thread could not be checked.
        other = k().create_thread("other", entry, 32, 0x1000, 0, 0);
        uid = k().create_thread("host", entry, 32, 0x1000, 0, 0);
        k().start_thread(cpu(), other, 0, 0);
        k().start_thread(cpu(), uid, 0, 0);
        halvard::Thread& t = *k().find_thread(uid);
        // Makes the host current explicitly, rather than relying on which of two threads of equal
        // priority the starts would choose.
        k().switch_to(cpu(), t);
        return t;
    }

    // Puts v0, the timeout word and the clock into one string, so that a single comparison checks
    // the three together and shows them in a failure.
    std::string result(const std::string& label, const Context& ctx) {
        return label + " v0=" + corvane::hex32(ctx.gpr[reg::v0]) + " left=" + std::to_string(memory().load32(timeout_word)) +
               " now=" + std::to_string(k().now_us);
    }

    // Guest addresses of the two functions, valid for the kernel and runtime of the latest SetUp.
    uint32_t wait_sema = 0, signal_sema = 0;
};

// Runs the same wait with and without a signaller. In both cases the waiter must leave the
// semaphore's queue, since wait_sema makes newcomers block while the queue holds an entry, even if
// the count would suffice.
TEST_F(WaitTest, ReleasedWaitGetsTheTimeLeftAndTimedOutWaitLeavesTheQueue) {
    for (bool signalled : {true, false}) {
        SCOPED_TRACE(signalled);
        SetUp();
        // The signaller sleeps for 3000 microseconds and then adds 1 to the count, which is
        // exactly what main waits for.
        const uint32_t signaller = routine({
            [&](Context& ctx, uint32_t next) {
                ctx.gpr[reg::a0] = 3000;
                call(ctx, delay_stub, next);
            },
            [&](Context& ctx, uint32_t next) {
                ctx.gpr[reg::a0] = sema_uid;
                ctx.gpr[reg::a1] = 1;
                call(ctx, signal_sema, next);
            },
            [&](Context& ctx, uint32_t next) { call(ctx, stop_stub, next); },
        });
        const uint32_t main = routine({
            [&](Context& ctx, uint32_t next) {
                if (signalled) {
                    ctx.gpr[reg::a0] = static_cast<uint32_t>(k().create_thread("signaller", signaller, 40, 0x1000, 0, 0));
                    call(ctx, start_stub, next);
                } else {
                    ctx.pc = next;
                }
            },
            [&](Context& ctx, uint32_t next) {
                // 10000 is well past the signal at 3000, so the wait ends by release. 500 has no
                // signaller to beat, so it runs out.
                memory().store32(timeout_word, signalled ? 10000 : 500);
                ctx.gpr[reg::a0] = sema_uid;
                ctx.gpr[reg::a1] = 1;
                ctx.gpr[reg::a2] = timeout_word;
                call(ctx, wait_sema, next);
            },
            [&](Context& ctx, uint32_t next) {
                events.push_back(result("main", ctx));
                events.push_back("queue=" + std::to_string(k().semaphores[sema_uid].waiters.size()));
                call(ctx, stop_stub, next);
            },
        });
        run(main);
        // With the signal, 10000 - 3000 leaves 7000 in the word and the clock stands at 3000.
        // Without it the word ends at 0, the clock at 500, and v0 holds the time-out error.
        if (signalled)
            EXPECT_EQ(events, (std::vector<std::string>{"main v0=0x00000000 left=7000 now=3000", "queue=0"}));
        else
            EXPECT_EQ(events, (std::vector<std::string>{"main v0=0x800201A8 left=0 now=500", "queue=0"}));
        TearDown();
        // The event list is emptied by hand so the next case compares only its own lines.
        events.clear();
    }
}

// An interrupt handler has no thread of its own to put to sleep, so the block must fail with an
// error, undo the queue entry made just before it and let the handler go on.
TEST_F(WaitTest, WaitInAnInterruptIsRefusedAndLeavesNoQueueEntry) {
    const uint32_t handler = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = sema_uid;
            ctx.gpr[reg::a1] = 1;
            ctx.gpr[reg::a2] = 0;
            call(ctx, wait_sema, next);
        },
        [&](Context& ctx, uint32_t) {
            events.push_back("handler v0=" + corvane::hex32(ctx.gpr[reg::v0]) +
                             " queue=" + std::to_string(k().semaphores[sema_uid].waiters.size()));
            // Jumping to this address ends the handler, which is why the step has no use for its
            // next address.
            ctx.pc = halvard::interrupt_return_address;
        },
    });
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            k().queue_interrupt(halvard::InterruptCall{handler, {}, 0, {}, {}});
            // The handler loads a1 with 1 and gets an error in v0. Main still reading 42 after its
            // call shows that the handler's registers do not leak into the interrupted thread.
            ctx.gpr[reg::a1] = 42;
            call(ctx, nop_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("main v0=" + std::to_string(ctx.gpr[reg::v0]));
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{"handler v0=0x800201A7 queue=0", "main v0=42"}));
    // A refused wait must not be counted as a block.
    EXPECT_EQ(k().block_count, 0u);
}

// The kernel cannot know when host work will finish, so it has to keep asking. The test records
// the virtual time of each poll and checks the gaps between them.
TEST_F(WaitTest, HostWaitIsPolledAtLeastEveryMillisecond) {
    std::vector<uint64_t> polls;
    const uint32_t until = hle("until", [&](corvane::Runtime&, Context& ctx) {
        const uint64_t when = ctx.gpr[reg::a0];
        // The deadline is captured by value because the poll is called again long after this
        // handler has returned. The list of poll times lives in the test body, so a reference to
        // it is fine. Passing nullopt means the wait has no timeout.
        halvard::kernel().wait_host(ctx, std::nullopt, [&, when](bool) -> std::optional<uint32_t> {
            polls.push_back(halvard::kernel().now_us);
            if (halvard::kernel().now_us >= when)
                return 0x77;
            return std::nullopt;
        }, false);
    });
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = 0;  // answers at once: no wait
            call(ctx, until, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("first v0=" + corvane::hex32(ctx.gpr[reg::v0]) + " waits=" + std::to_string(k().block_count));
            ctx.gpr[reg::a0] = 5000;
            call(ctx, until, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("second v0=" + corvane::hex32(ctx.gpr[reg::v0]) + " now=" + std::to_string(k().now_us));
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{"first v0=0x00000077 waits=0", "second v0=0x00000077 now=5000"}));
    // One poll for the first call, one as the second call begins, and at least five more to reach
    // 5000 in steps of at most 1000 make seven.
    ASSERT_GE(polls.size(), 7u);
    // Starts at 2 because polls[0] belongs to the first call; the first gap inside the second wait
    // is polls[2] - polls[1].
    for (size_t i = 2; i < polls.size(); ++i)
        EXPECT_LE(polls[i] - polls[i - 1], 1000u);
}

// How a host wait ends decides whether its cancel action runs: only when the poll never answered.
TEST_F(WaitTest, HostWaitCancelRunsWhenThePollNeverAnswered) {
    enum class End { released, terminated, timed_out, answered, zero_timeout };
    struct Case {
        End end;
        int cancels;
        uint32_t v0;
    };
    const Case cases[] = {
        {End::released, 1, 0x800201AA},
        {End::terminated, 1, 0},  // keeps the v0 its wait began with
        {End::timed_out, 1, 0x800201A8},
        {End::answered, 0, 0x55},
        {End::zero_timeout, 1, 0x800201A8},
    };
    // Each case gets a new kernel, starts one host wait, ends it in its own way and then counts
    // how often the cancel action ran.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        SetUp();
        int cancels = 0;
        bool answer = false;
        int32_t uid = 0, other = 0;
        halvard::Thread& t = running_host(uid, other);
        // The terminated case expects 0 and not this marker, so beginning the wait has already
        // replaced v0 before the thread is ended.
        cpu().gpr[reg::v0] = 0xDEAD;
        // No value means no deadline at all, while a value of 0 is a deadline that has already
        // passed and ends the call without blocking.
        const std::optional<uint64_t> timeout = c.end == End::zero_timeout ? std::optional<uint64_t>(0)
                                                : c.end == End::timed_out  ? std::optional<uint64_t>(2000)
                                                                           : std::nullopt;
        k().wait_host(
            cpu(), timeout,
            [&](bool) -> std::optional<uint32_t> { return answer ? std::optional<uint32_t>(0x55) : std::nullopt; },
            false, [&] { ++cancels; });
        // With a zero timeout the host never stops running, so its result is in the live
        // registers. In the other cases the kernel has switched to the other thread, and the
        // result goes to the host's saved context.
        if (c.end == End::zero_timeout) {
            EXPECT_EQ(cpu().gpr[reg::v0], c.v0);
        } else {
            ASSERT_EQ(t.status, ThreadStatus::waiting);
            EXPECT_EQ(k().current_thread, other);
            switch (c.end) {
            case End::released: k().wake(t, 0x800201AA); break;
            case End::terminated: k().terminate_thread(cpu(), uid, false); break;
            // advance_clock() takes a point in time, not a span; the wait began at 0, so 2000 is
            // exactly its deadline. Moving the clock does not end the wait by itself,
            // process_timers() does.
            case End::timed_out: k().advance_clock(2000); k().process_timers(); break;
            // The clock need not move: process_timers() polls again and finds the answer.
            default: answer = true; k().process_timers(); break;
            }
            EXPECT_EQ(t.context.gpr[reg::v0], c.v0);
            EXPECT_NE(t.status, ThreadStatus::waiting);
        }
        EXPECT_EQ(cancels, c.cancels);
        // A timer or poll entry left behind by the ended wait would act in this extra pass and
        // raise the count again.
        k().process_timers();
        EXPECT_EQ(cancels, c.cancels) << "cancel ran twice";
        TearDown();
    }
}

// A host wait whose timeout is a guest word gives the time left back however it ends.
TEST_F(WaitTest, HostWaitWithATimeoutWordWritesTheTimeLeftHoweverItEnds) {
    enum class End { answered, released, timed_out, answered_at_once, zero_timeout };
    struct Case {
        End end;
        uint32_t timeout;  // the guest's word when the wait starts
        uint32_t v0;
        uint32_t left;  // the word afterwards
    };
    const Case cases[] = {
        {End::answered, 20000, 0x55, 19000},
        {End::released, 20000, 0x800201AA, 19000},
        {End::timed_out, 20000, 0x800201A8, 0},
        {End::answered_at_once, 20000, 0x55, 20000},  // no wait: the word is left as it was
        {End::zero_timeout, 0, 0x800201A8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        SetUp();
        // When this is already true, the first poll answers inside the call and no wait begins.
        bool answer = c.end == End::answered_at_once;
        int32_t uid = 0, other = 0;
        halvard::Thread& t = running_host(uid, other);
        // The word must be in guest memory before the call, which reads its timeout from there and
        // not from an argument.
        memory().store32(timeout_word, c.timeout);
        k().wait_host_guest_timeout(
            cpu(), timeout_word,
            [&](bool) -> std::optional<uint32_t> { return answer ? std::optional<uint32_t>(0x55) : std::nullopt; },
            false);
        // Neither of these two blocks, so the result is read from the live registers rather than
        // the saved context.
        if (c.end == End::answered_at_once || c.end == End::zero_timeout) {
            EXPECT_EQ(cpu().gpr[reg::v0], c.v0);
        } else {
            ASSERT_EQ(t.status, ThreadStatus::waiting);
            // The time-out case moves on by its full 20000. The others move by 1000, which leaves
            // 20000 - 1000 = 19000 in the word.
            k().advance_clock(k().now_us + (c.end == End::timed_out ? c.timeout : 1000));
            switch (c.end) {
            // No timer pass follows here, so wake() itself has to write the time left.
            case End::released: k().wake(t, 0x800201AA); break;
            case End::answered: answer = true; k().process_timers(); break;
            default: k().process_timers(); break;
            }
            EXPECT_EQ(t.context.gpr[reg::v0], c.v0);
            EXPECT_NE(t.status, ThreadStatus::waiting);
        }
        EXPECT_EQ(memory().load32(timeout_word), c.left);
        TearDown();
    }
}

// A delay of 0 still moves the virtual clock by one microsecond, so a guest that loops on it makes
// time pass.
TEST_F(WaitTest, DelayOfZeroWaitsOneMicrosecond) {
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = 0;
            call(ctx, delay_stub, next);
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("v0=" + std::to_string(ctx.gpr[reg::v0]) + " now=" + std::to_string(k().now_us));
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(events, (std::vector<std::string>{"v0=0 now=1"}));
}

// Checks that the queue is strictly first come, first served, and that entries which no longer
// match the thread's wait are dropped without waking it.
TEST_F(WaitTest, SemaphoreReleaseServesOnlyFromTheFront) {
    const int32_t first = waiter(wait_for(WaitType::sema, sema_uid, 3));
    const int32_t second = waiter(wait_for(WaitType::sema, sema_uid, 1));
    // An entry of a thread that waits on something else must never be served here.
    const int32_t stray = waiter(wait_for(WaitType::sema, sema_uid + 1, 1));
    halvard::Semaphore& s = k().semaphores[sema_uid];
    s.waiters = {stray, first, second};

    // 2 would satisfy the second waiter, which wants 1, but the first wants 3 and blocks the way.
    // Only the stray entry leaves the queue.
    s.count = 2;
    k().release_semaphore_waiters(sema_uid);
    EXPECT_EQ(k().find_thread(first)->status, ThreadStatus::waiting);
    EXPECT_EQ(s.waiters, (std::deque<int>{first, second}));
    EXPECT_EQ(k().find_thread(stray)->status, ThreadStatus::waiting);

    // Now the first takes 3 - 3 = 0, so nothing is left for the second and it stays queued.
    s.count = 3;
    k().release_semaphore_waiters(sema_uid);
    EXPECT_EQ(k().find_thread(first)->status, ThreadStatus::ready);
    EXPECT_EQ(k().find_thread(first)->context.gpr[reg::v0], 0u);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.waiters, (std::deque<int>{second}));
}

// One release walks the queue, and each waiter it serves may clear bits. Later waiters must be
// tested against the pattern as it then stands, not as it was at the start.
TEST_F(WaitTest, EventFlagReleaseAppliesEachWaitersClearingInTurn) {
    struct Case {
        uint32_t first_mode;
        bool second_released;
        uint32_t first_sees, second_sees, pattern_after;
    };
    // Pattern 0x3; first waits for 0x1 (all), second for 0x2 (any).
    const Case cases[] = {
        {0x20, true, 0x3, 0x2, 0x2},   // clears its own bit: the second still matches
        {0x10, false, 0x3, 0x0, 0x0},  // clears all: the second keeps waiting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_mode);
        // The cases share one kernel, so each uses its own flag uid, 732 and 716, to keep the
        // earlier flag and its leftover waiter out of the way.
        const int32_t flag = 700 + static_cast<int32_t>(c.first_mode);
        const uint32_t first_result = 0x08A00100, second_result = 0x08A00104;
        // Cleared so that a 0 found afterwards shows that no result was written for a waiter that
        // stays asleep.
        memory().store32(first_result, 0);
        memory().store32(second_result, 0);
        const int32_t first = waiter(wait_for(WaitType::eventflag, flag, 0x1, c.first_mode, first_result));
        const int32_t second = waiter(wait_for(WaitType::eventflag, flag, 0x2, 0x01, second_result));
        halvard::EventFlag& f = k().event_flags[flag];
        f.pattern = 0x3;
        f.waiters = {first, second};
        k().release_event_flag_waiters(flag);
        EXPECT_EQ(k().find_thread(first)->status, ThreadStatus::ready);
        EXPECT_EQ(k().find_thread(second)->status == ThreadStatus::ready, c.second_released);
        // The first waiter sees 0x3, the pattern before its own clearing. With mode 0x20, 0x3
        // without 0x1 leaves 0x2, which the second then matches and reports. With 0x10 nothing is
        // left to match.
        EXPECT_EQ(memory().load32(first_result), c.first_sees);
        EXPECT_EQ(memory().load32(second_result), c.second_sees);
        EXPECT_EQ(f.pattern, c.pattern_after);
        EXPECT_EQ(f.waiters.size(), c.second_released ? 0u : 1u);
    }
}

}  // namespace
}  // namespace kernel_test
