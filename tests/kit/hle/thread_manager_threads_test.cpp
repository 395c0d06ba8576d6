// Thread functions of the thread manager: status records, sleep and wake-up
// counting, waiting for a thread's end, suspension, dispatch suspension and the
// small queries, each with its error codes.

#include <gtest/gtest.h>

#include "hle_fixture.h"
#include "kit/hle/hle_helpers.h"

namespace hle_test {
namespace {

using halvard::ThreadStatus;
using halvard::WaitType;

// Drives the thread calls in two ways. Error codes and state changes that need no scheduling are
// checked by direct calls, usually with a current thread set up first; waits, wake-ups and delays
// run as guest routines, where the priority given to start decides who goes first and the order of
// the events list is part of the result. Status records are read back from one guest buffer, whose
// first word must hold the wanted size before each query. Several tests write a thread's fields
// directly to reach a state without running it.
constexpr uint32_t record = scratch + 0x100;
constexpr uint32_t timeout_word = scratch + 0x40;
constexpr uint32_t nowhere = code_base + 0x8000;  // a thread entry that never runs

class ThreadFunctions : public HleTest {
protected:
    uint32_t guest_string(const std::string& text) {
        halvard::write_cstring(memory(), scratch, text, 256);
        return scratch;
    }
    // Covers 256 bytes, more than the 104 of a full record, so that writes past its end show up as
    // well as bytes inside it that were left alone.
    void fill_record(uint8_t value) {
        for (uint32_t i = 0; i < 256; ++i)
            memory().store8(record + i, value);
    }
};

TEST_F(ThreadFunctions, CreateKeepsThirtyTwoNameBytesAndTheRecordThirtyOne) {
    make_current_thread();
    // Set before the creation: the new thread takes the value that gp has at the creating call,
    // and the record must show it at offset 56.
    cpu().gpr[reg::gp] = 0x08812340;
    const int32_t uid = static_cast<int32_t>(
        tm("sceKernelCreateThread", {guest_string(std::string(40, 'n')), nowhere, 0x30, 0x1000, 0x80000001}));
    ASSERT_GT(uid, 0);
    const halvard::Thread* thread = k().find_thread(uid);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->name, std::string(32, 'n'));

    fill_record(0xAA);
    memory().store32(record, 104);
    EXPECT_EQ(tm("sceKernelReferThreadStatus", {static_cast<uint32_t>(uid), record}), 0u);
    EXPECT_EQ(memory().load32(record), 104u);
    // The name field spans offsets 4 to 35. The kernel keeps 32 characters, so the record gives up
    // the last one to end in a zero byte at 35.
    EXPECT_EQ(halvard::read_cstring(memory(), record + 4, 32), std::string(31, 'n'));
    EXPECT_EQ(memory().load8(record + 35), 0u);
    // Offset 40 is the status, 16 for a thread that is created but not started; 60 and 64 both
    // show the creation priority 0x30. Offset 48 is compared with the kernel's own value because
    // the test does not choose where the stack goes.
    const std::pair<uint32_t, uint32_t> fields[] = {
        {36, 0x80000001}, {40, 16},  {44, nowhere}, {48, thread->stack_base}, {52, 0x1000}, {56, 0x08812340},
        {60, 0x30},       {64, 0x30}, {68, 0},      {72, 0},                  {76, 0},      {80, 0},
    };
    for (const auto& [offset, value] : fields)
        EXPECT_EQ(memory().load32(record + offset), value) << "offset " << offset;
    for (uint32_t offset = 84; offset < 104; ++offset)
        EXPECT_EQ(memory().load8(record + offset), 0u) << "offset " << offset;
    EXPECT_EQ(memory().load8(record + 104), 0xAAu);
}

TEST_F(ThreadFunctions, ReferThreadStatusWritesNoMoreThanTheSizeAsked) {
    make_current_thread();
    struct Case {
        uint32_t size;
        uint32_t written;
    };
    // A size of 0 writes nothing, 8 stops after four name bytes and 200 is cut to the full 104.
    for (const Case c : {Case{0, 0}, Case{8, 8}, Case{200, 104}}) {
        fill_record(0xAA);
        memory().store32(record, c.size);
        EXPECT_EQ(tm("sceKernelReferThreadStatus", {0, record}), 0u);
        uint32_t touched = 0;
        // The scan starts at 4 because the test itself wrote the size word. touched becomes one
        // past the last changed byte, and the max below counts the size word for a nonzero size:
        // with 8, bytes 4 to 7 change and the result is 8.
        for (uint32_t i = 4; i < 256; ++i)
            if (memory().load8(record + i) != 0xAA)
                touched = i + 1;
        EXPECT_EQ(std::max<uint32_t>(touched, c.size == 0 ? 0 : 4), c.written) << "size " << c.size;
        EXPECT_EQ(memory().load32(record), c.size);
    }
    // Size 8: the size and the first four name bytes of the current thread.
    EXPECT_EQ(halvard::read_cstring(memory(), record + 4, 4), "modu");
    // Id 0 stands for the current thread, and a null record address is answered with success.
    EXPECT_EQ(tm("sceKernelReferThreadStatus", {0, 0}), 0u);
    EXPECT_EQ(tm("sceKernelReferThreadStatus", {0x7777, record}), 0x80020198u);
}

TEST_F(ThreadFunctions, StatusBitsAndWaitFieldsOfRunningAndSleepingThreads) {
    const uint32_t sleeper_entry = routine({tm_block("sceKernelSleepThread"), note("sleeper")});
    const int32_t sleeper = start("sleeper", sleeper_entry, 16);
    // wait_object starts at 0xFFFF so that the 0 expected for a sleep, which waits on no object,
    // has to come from the record.
    uint32_t current_bits = 0, sleeper_bits = 0, wait_type = 0, wait_object = 0xFFFF;
    const uint32_t main = routine({
        tm_block("sceKernelGetThreadId"),  // the sleeper, better placed, runs at this return
        [&](Context& ctx, uint32_t next) {
            memory().store32(record, 104);
            invoke(ctx, stub("ThreadManForUser", "sceKernelReferThreadStatus"), next, {0, record});
        },
        [&](Context& ctx, uint32_t next) {
            current_bits = memory().load32(record + 40);
            memory().store32(record, 104);
            invoke(ctx, stub("ThreadManForUser", "sceKernelReferThreadStatus"), next,
                   {static_cast<uint32_t>(sleeper), record});
        },
        [&](Context& ctx, uint32_t next) {
            sleeper_bits = memory().load32(record + 40);
            wait_type = memory().load32(record + 68);
            wait_object = memory().load32(record + 72);
            invoke(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    EXPECT_EQ(current_bits, 1u);
    EXPECT_EQ(sleeper_bits, 4u);
    EXPECT_EQ(wait_type, 1u);
    EXPECT_EQ(wait_object, 0u);
}

TEST_F(ThreadFunctions, WakeupsBeforeASleepAreCounted) {
    // Two wakeups arrive before the sleeper, at the lower priority 48, has run, and raise its
    // count to 2. Its first two sleeps each use up one and return at once; the third finds 0 and
    // blocks, which the count=0 wait=sleep entry shows. The next wakeup ends the third sleep, and
    // the fourth lasts until the run is stopped, so its note does not appear.
    const uint32_t sleeper_entry = routine({
        tm_block("sceKernelSleepThread"), note("s1"),
        tm_block("sceKernelSleepThread"), note("s2"),
        tm_block("sceKernelSleepThread"), note("s3"),
        tm_block("sceKernelSleepThread"), note("never"),
    });
    const int32_t sleeper = start("sleeper", sleeper_entry, 48);
    const uint32_t s = static_cast<uint32_t>(sleeper);
    const uint32_t main = routine({
        tm_block("sceKernelWakeupThread", {s}), note("w1"),
        tm_block("sceKernelWakeupThread", {s}), note("w2"),
        tm_block("sceKernelDelayThread", {100}),
        [&](Context& ctx, uint32_t next) {
            const halvard::Thread* t = k().find_thread(sleeper);
            events.push_back("count=" + std::to_string(t->wakeup_count) + " wait=" +
                             halvard::wait_type_name(t->wait.type));
            // A step that calls no stub has to move pc on itself, or execution would not reach the
            // next step.
            ctx.pc = next;
        },
        tm_block("sceKernelWakeupThread", {s}), note("w3"),
        tm_block("sceKernelDelayThread", {100}),
        tm_block("sceKernelWakeupThread", {0x7777}), note("unknown"),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); },
    });
    run(main);
    const std::vector<std::string> expected = {
        "w1=0x00000000", "w2=0x00000000", "s1=0x00000000", "s2=0x00000000", "count=0 wait=sleep",
        "w3=0x00000000", "s3=0x00000000", "unknown=0x80020198",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(ThreadFunctions, WakeupLeavesOtherWaitsAloneAndReleaseEndsThem) {
    halvard::Semaphore semaphore;
    semaphore.name = "test";
    const int32_t sema = k().next_uid++;
    k().semaphores[sema] = semaphore;
    const uint32_t wait_sema = host_stub("wait_sema", [sema](corvane::Runtime&, Context& ctx) {
        // The thread has to join the queue as well as block: the release must take it out of there
        // again, which the queued counts check.
        halvard::kernel().semaphores[sema].waiters.push_back(halvard::kernel().current_thread);
        halvard::WaitState wait;
        wait.type = WaitType::sema;
        wait.object = sema;
        wait.value = 1;
        halvard::kernel().block(ctx, wait, 0);
    });
    // Priority 16 lets the waiter run ahead of the main routine, so it is queued before main looks
    // at the semaphore.
    const int32_t waiter = start("waiter",
                                 routine({[=](Context& ctx, uint32_t next) { invoke(ctx, wait_sema, next); },
                                          note("waiter"), tm_block("sceKernelExitThread", {0})}),
                                 16);
    const uint32_t w = static_cast<uint32_t>(waiter);
    const uint32_t main = routine({
        tm_block("sceKernelReleaseWaitThread", {static_cast<uint32_t>(k().next_uid + 100)}), note("unknown"),
        tm_block("sceKernelWakeupThread", {w}), note("wakeup"),
        [&](Context& ctx, uint32_t next) {
            // The wakeup is stored in the count and the semaphore queue still holds the waiter,
            // because a wakeup ends a sleep but not this wait.
            const halvard::Thread* t = k().find_thread(waiter);
            events.push_back("count=" + std::to_string(t->wakeup_count) + " queued=" +
                             std::to_string(k().semaphores[sema].waiters.size()));
            ctx.pc = next;
        },
        tm_block("sceKernelReleaseWaitThread", {w}), note("release"),
        [&](Context& ctx, uint32_t next) {
            events.push_back("queued=" + std::to_string(k().semaphores[sema].waiters.size()));
            ctx.pc = next;
        },
        tm_block("sceKernelReleaseWaitThread", {w}), note("again"),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    // The released waiter has the better priority: it runs at the release's return.
    const std::vector<std::string> expected = {
        "unknown=0x80020198", "wakeup=0x00000000", "count=1 queued=1", "waiter=0x800201AA",
        "release=0x00000000", "queued=0",          "again=0x800201A6",
    };
    // The second release gets 0x800201A6 because the waiter has already run on to its exit and has
    // no wait left to end.
    EXPECT_EQ(events, expected);
}

TEST_F(ThreadFunctions, WaitThreadEndAnswersAtOnceForEndedThreadsAndTimeouts) {
    make_current_thread();
    const int32_t dormant = k().create_thread("dormant", nowhere, 0x30, 0x1000, 0, test_gp);
    // The exit status is set directly, since the thread has not run; the wait on a dormant thread
    // returns it as its result.
    k().find_thread(dormant)->exit_status = 5;
    EXPECT_EQ(tm("sceKernelWaitThreadEnd", {static_cast<uint32_t>(dormant), 0}), 5u);
    EXPECT_EQ(tm("sceKernelWaitThreadEndCB", {static_cast<uint32_t>(dormant), 0}), 5u);

    const int32_t ready = start("ready", nowhere, 0x30);
    memory().store32(timeout_word, 0);
    EXPECT_EQ(tm("sceKernelWaitThreadEnd", {static_cast<uint32_t>(ready), timeout_word}), 0x800201A8u);
    EXPECT_EQ(memory().load32(timeout_word), 0u);
    EXPECT_EQ(tm("sceKernelWaitThreadEnd", {0x7777, 0}), 0x80020198u);
    // Waiting for oneself could not end, so it gets a code of its own, 0x80020197, apart from the
    // 0x80020198 for an unknown id.
    EXPECT_EQ(tm("sceKernelWaitThreadEnd", {static_cast<uint32_t>(k().current_thread), 0}), 0x80020197u);
}

TEST_F(ThreadFunctions, WaitThreadEndWaitsForTheExitOrTheTimeout) {
    const uint32_t worker_entry = routine({
        tm_block("sceKernelDelayThread", {3000}),
        tm_block("sceKernelExitThread", {9}),
    });
    const uint32_t sleeper_entry = routine({tm_block("sceKernelSleepThread")});
    const uint32_t worker = static_cast<uint32_t>(start("worker", worker_entry, 48));
    const uint32_t sleeper = static_cast<uint32_t>(start("sleeper", sleeper_entry, 48));
    uint64_t began = 0;
    uint32_t left = 0;
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            began = k().now_us;
            memory().store32(timeout_word, 10000);
            invoke(ctx, stub("ThreadManForUser", "sceKernelWaitThreadEnd"), next, {worker, timeout_word});
        },
        note("worker"),
        [&](Context& ctx, uint32_t next) {
            events.push_back("t=" + std::to_string(k().now_us));
            // The wait has put the unused time into the word. It is read before the word is set to
            // 500 for the second wait.
            left = memory().load32(timeout_word);
            memory().store32(timeout_word, 500);
            invoke(ctx, stub("ThreadManForUser", "sceKernelWaitThreadEnd"), next, {sleeper, timeout_word});
        },
        note("sleeper"),
        [&](Context& ctx, uint32_t next) {
            events.push_back("word=" + std::to_string(memory().load32(timeout_word)) +
                             " late=" + std::to_string(k().now_us >= 3500));
            invoke(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "worker=0x00000009");
    EXPECT_EQ(events[2], "sleeper=0x800201A8");
    EXPECT_EQ(events[3], "word=0 late=1");
    // The worker's end is seen at the first poll after its 3000 µs delay.
    const uint64_t seen = std::stoull(events[1].substr(2));
    EXPECT_GE(seen, 3000u);
    EXPECT_LT(seen, 5000u);
    EXPECT_EQ(left, 10000 - (seen - began)) << "the time left when the end was seen";
}

TEST_F(ThreadFunctions, SuspendAndResumeChecks) {
    make_current_thread();
    const uint32_t self = static_cast<uint32_t>(k().current_thread);
    const uint32_t dormant = static_cast<uint32_t>(k().create_thread("d", nowhere, 0x30, 0x1000, 0, test_gp));
    const uint32_t ready = static_cast<uint32_t>(start("r", nowhere, 0x30));
    struct Case {
        const char* function;
        uint32_t uid;
        uint32_t result;
    };
    // The rows run in order and several share one thread: it is refused a resume while not
    // suspended, then suspended, refused a second suspend, resumed, and refused a resume again.
    // One resume is therefore enough; suspension does not nest. Id 0 gets the same answer as the
    // caller's own id.
    const Case cases[] = {
        {"sceKernelSuspendThread", 0, 0x80020197},       {"sceKernelSuspendThread", self, 0x80020197},
        {"sceKernelSuspendThread", 0x7777, 0x80020198},  {"sceKernelSuspendThread", dormant, 0x800201A2},
        {"sceKernelResumeThread", ready, 0x800201A5},    {"sceKernelSuspendThread", ready, 0},
        {"sceKernelSuspendThread", ready, 0x800201A3},   {"sceKernelResumeThread", ready, 0},
        {"sceKernelResumeThread", ready, 0x800201A5},    {"sceKernelResumeThread", 0x7777, 0x80020198},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tm(c.function, {c.uid}), c.result) << c.function << " " << c.uid;
    EXPECT_FALSE(k().find_thread(static_cast<int32_t>(ready))->suspended);

    // A suspended thread keeps its status but shows bit 8.
    tm("sceKernelSuspendThread", {ready});
    memory().store32(record, 104);
    tm("sceKernelReferThreadStatus", {ready, record});
    EXPECT_EQ(memory().load32(record + 40), 2u | 8u);
}

TEST_F(ThreadFunctions, ExitStatusDeletionAndTermination) {
    make_current_thread();
    const int32_t self = k().current_thread;
    const int32_t dormant = k().create_thread("d", nowhere, 0x30, 0x1000, 0, test_gp);
    k().find_thread(dormant)->exit_status = -3;
    const int32_t ready = start("r", nowhere, 0x30);
    const int32_t doomed = start("doomed", nowhere, 0x30);
    const int32_t dead = k().create_thread("x", nowhere, 0x30, 0x1000, 0, test_gp);
    k().find_thread(dead)->status = ThreadStatus::dead;
    auto u = [](int32_t uid) { return static_cast<uint32_t>(uid); };

    // The dormant thread gives its exit status, with -3 coming back as 0xFFFFFFFD; the ready and
    // the dead one both answer 0x800201A4.
    EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {u(dormant)}), u(-3));
    EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {u(ready)}), 0x800201A4u);
    EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {u(dead)}), 0x800201A4u);
    EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {0x7777}), 0x80020198u);

    EXPECT_EQ(tm("sceKernelDeleteThread", {u(self)}), 0x800201A4u);
    EXPECT_EQ(tm("sceKernelDeleteThread", {u(ready)}), 0x800201A4u);
    // A dead thread can be deleted though it has no exit status to give, and its id is then no
    // longer found.
    EXPECT_EQ(tm("sceKernelDeleteThread", {u(dead)}), 0u);
    EXPECT_EQ(k().find_thread(dead), nullptr);

    EXPECT_EQ(tm("sceKernelTerminateThread", {u(ready)}), 0u);
    // Terminating leaves the thread in the table as dormant, with 0x800201AC as its exit status,
    // while the combined call further down removes it too.
    EXPECT_EQ(k().find_thread(ready)->status, ThreadStatus::dormant);
    EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {u(ready)}), 0x800201ACu);
    EXPECT_EQ(tm("sceKernelTerminateThread", {u(self)}), 0x80020197u);
    EXPECT_EQ(tm("sceKernelTerminateDeleteThread", {u(doomed)}), 0u);
    EXPECT_EQ(k().find_thread(doomed), nullptr);
    EXPECT_EQ(tm("sceKernelTerminateDeleteThread", {0x7777}), 0x80020198u);
}

TEST_F(ThreadFunctions, CurrentThreadQueriesAndAttributes) {
    EXPECT_EQ(tm("sceKernelGetThreadId"), 0u);
    EXPECT_EQ(tm("sceKernelGetThreadCurrentPriority"), 0u);
    make_current_thread();
    halvard::Thread* self = k().find_thread(k().current_thread);
    EXPECT_EQ(tm("sceKernelGetThreadId"), static_cast<uint32_t>(self->id));
    EXPECT_EQ(call("Kernel_Library", "sceKernelGetThreadId"), static_cast<uint32_t>(self->id));
    EXPECT_EQ(tm("sceKernelGetThreadCurrentPriority"), 32u);
    // The first 0 names the current thread. The second asks for priority 0, which leaves the 32 in
    // place and is not an error.
    EXPECT_EQ(tm("sceKernelChangeThreadPriority", {0, 0}), 0u);
    EXPECT_EQ(self->priority, 32u);
    EXPECT_EQ(tm("sceKernelChangeThreadPriority", {0, 20}), 0u);
    EXPECT_EQ(tm("sceKernelGetThreadCurrentPriority"), 20u);
    EXPECT_EQ(tm("sceKernelChangeThreadPriority", {0, 128}), 0x80020193u);

    self->attributes = 0x80004006;
    // The first argument holds the bits to clear, the second the bits to set.
    EXPECT_EQ(tm("sceKernelChangeCurrentThreadAttr", {0xFFFFFFFF, 0}), 0u);
    EXPECT_EQ(self->attributes, 0u);
    EXPECT_EQ(tm("sceKernelChangeCurrentThreadAttr", {0, 0x00800000}), 0u);
    EXPECT_EQ(self->attributes, 0x00800000u);
}

TEST_F(ThreadFunctions, DispatchSuspensionIsAFlagNotACounter) {
    // Each suspend answers the state before it, 1 then 0. One resume undoes both suspends, and its
    // argument is the state to put in place, so passing 0 switches dispatch off.
    EXPECT_EQ(tm("sceKernelSuspendDispatchThread"), 1u);
    EXPECT_EQ(tm("sceKernelSuspendDispatchThread"), 0u);
    EXPECT_FALSE(k().dispatch_enabled);
    EXPECT_EQ(tm("sceKernelResumeDispatchThread", {1}), 0u);
    EXPECT_TRUE(k().dispatch_enabled);
    EXPECT_EQ(tm("sceKernelResumeDispatchThread", {0}), 0u);
    EXPECT_FALSE(k().dispatch_enabled);
}

TEST_F(ThreadFunctions, CheckCallbackQueuesTheCurrentThreadsNotifiedCallbacks) {
    make_current_thread();
    const uint32_t mine = tm("sceKernelCreateCallback", {guest_string("cb"), 0x08890400, 0x55});
    EXPECT_EQ(tm("sceKernelCheckCallback"), 0u);
    k().interrupts_enabled = false;  // keeps the delivered call in the queue
    k().notify_callback(static_cast<int32_t>(mine), 3);
    k().notify_callback(static_cast<int32_t>(mine), 4);
    EXPECT_EQ(tm("sceKernelCheckCallback"), 1u);
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    const halvard::InterruptCall& call = k().pending_interrupts.front();
    EXPECT_EQ(call.handler, 0x08890400u);
    // The two notifications merge into one call: the first argument is their count, 2, the second
    // the latest value, 4, and the third the word given at creation.
    EXPECT_EQ(call.args[0], 2u);
    EXPECT_EQ(call.args[1], 4u);
    EXPECT_EQ(call.args[2], 0x55u);
    // The earlier check used up the notifications, so this one finds nothing.
    EXPECT_EQ(tm("sceKernelCheckCallback"), 0u);
}

TEST_F(ThreadFunctions, DelayWaitsVirtualTime) {
    // No other thread is started, so the clock advances by the delay alone and the time can be
    // compared exactly.
    const uint32_t main = routine({
        tm_block("sceKernelDelayThread", {250}),
        [&](Context& ctx, uint32_t next) {
            events.push_back("v0=" + hex(ctx.gpr[reg::v0]) + " t=" + std::to_string(k().now_us));
            invoke(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(events, std::vector<std::string>{"v0=0x00000000 t=250"});
}

}  // namespace
}  // namespace hle_test

namespace hle_test {
namespace {

// Run by CTest with SKELDA_TRACE_SYNC set, which is read once per process.
TEST_F(ThreadFunctions, SyncTraceEnvNamesTheThreadsThatAreWokenSuspendedAndReleased) {
    if (!halvard::trace_sync())
        GTEST_SKIP() << "runs in its own process with SKELDA_TRACE_SYNC";
    make_current_thread();
    const int32_t other = start("other", nowhere, 0x30);
    const uint32_t u = static_cast<uint32_t>(other);
    testing::internal::CaptureStderr();
    tm("sceKernelWakeupThread", {u});
    tm("sceKernelSuspendThread", {u});
    tm("sceKernelResumeThread", {u});
    halvard::Thread* t = k().find_thread(other);
    // Without a wait the release would be refused with 0x800201A6, so one is put in place by hand.
    // A sleep has no object queue that would need an entry too.
    t->status = ThreadStatus::waiting;
    t->wait.type = WaitType::sleep;
    tm("sceKernelReleaseWaitThread", {u});
    const std::string id = std::to_string(other);
    // Each line names the calling thread, the function without its sceKernel prefix, then the id
    // and the name of the thread acted on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sync] module_start WakeupThread " + id + " other\n" +
              "[sync] module_start SuspendThread " + id + " other\n" +
              "[sync] module_start ResumeThread " + id + " other\n" +
              "[sync] module_start ReleaseWaitThread " + id + " other\n");
}

}  // namespace
}  // namespace hle_test
