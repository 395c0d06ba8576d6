// Semaphores and event flags: creation checks, counting with waiters, the queue that
// newcomers never overtake, deletes, time-outs, flag modes, multiple waiters and the
// status record.

#include <gtest/gtest.h>

#include "kit/hle/hle_helpers.h"
#include "sync_fixture.h"

namespace hle_test {
namespace {

// Checks semaphores and event flags in two ways: by direct kernel calls whose answers are compared
// at once, and by thread routines that add lines to events as they go. In the second way the
// waiting threads are started first and have better priorities than main, so they run until they
// block when main makes its first call. A thread that main wakes adds its line before main notes
// its own call, so the order of the lines is part of what is tested.
class Semaphores : public SyncTest {
protected:
    // An error code has its top bit set and so is negative as a signed number: a check for a uid
    // above 0 also catches a refusal.
    int32_t create(int32_t initial, int32_t max) {
        return static_cast<int32_t>(tm("sceKernelCreateSema", {text("sema"), 0, u(initial), u(max)}));
    }
    // Needs a live uid, since at() throws for one that was deleted; the delete test uses count()
    // for that reason.
    std::string state(int32_t uid) {
        const halvard::Semaphore& s = k().semaphores.at(uid);
        return "count=" + std::to_string(s.count) + " queued=" + std::to_string(s.waiters.size());
    }
};

TEST_F(Semaphores, CreateChecksTheCountsAndAFailureTakesNoUid) {
    const int32_t first = create(0, 1);
    EXPECT_GT(first, 0);
    EXPECT_EQ(k().semaphores.at(first).name, "sema");
    struct Case {
        int32_t initial, max;
    };
    // The pairs are a maximum of 0, an initial count above the maximum, a negative initial count
    // and a negative maximum.
    for (const Case c : {Case{0, 0}, Case{2, 1}, Case{-1, 1}, Case{0, -5}})
        EXPECT_EQ(u(create(c.initial, c.max)), 0x800201BDu) << c.initial << "/" << c.max;
    // Uids are handed out one after another, so first + 1 shows that none of the four failures
    // used one up. An initial count equal to the maximum is accepted.
    EXPECT_EQ(create(1, 1), first + 1);
}

// The kernel runs out of its own memory after so many live objects of a kind: the create
// answers no memory and takes no uid, and a delete makes room again.
TEST_F(Semaphores, ObjectsPastTheKernelsLimitAreRefused) {
    int32_t last = 0;
    for (size_t i = 0; i < halvard::kernel_object_limit; ++i)
        ASSERT_GT(last = create(0, 1), 0) << i;
    EXPECT_EQ(u(create(0, 1)), 0x80020190u);
    EXPECT_EQ(k().semaphores.size(), halvard::kernel_object_limit);
    EXPECT_EQ(tm("sceKernelDeleteSema", {u(last)}), 0u);
    // The uid follows the last one given: the refused create took none, and the deleted uid is not
    // used again.
    EXPECT_EQ(create(0, 1), last + 1);
}

// A signal may go past the maximum by as much as the waiters make up for. With count 0, maximum 1
// and one waiter, a signal of 2 gives 0 + 2 - 1 = 1 and passes; on the full semaphore with no
// waiter, 1 + 1 = 2 is refused and the count stays.
TEST_F(Semaphores, SignalCountsTheWaitersAgainstTheMaximum) {
    const int32_t sema = create(0, 1);
    const int32_t full = create(1, 1);
    start("waiter", routine({tm_block("sceKernelWaitSema", {u(sema), 1, 0}), note("waiter"), exit_thread()}), 16);
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),  // the waiter queues here
        tm_block("sceKernelSignalSema", {u(sema), 2}), note("signal"),
        record([&] { return state(sema); }),
        tm_block("sceKernelSignalSema", {u(full), 1}), note("over"),
        tm_block("sceKernelSignalSema", {0x7777, 1}), note("unknown"),
        stop(),
    }));
    const std::vector<std::string> expected = {"waiter=0x00000000", "signal=0x00000000", "count=1 queued=0",
                                               "over=0x800201AE", "unknown=0x80020199"};
    EXPECT_EQ(events, expected);
}

TEST_F(Semaphores, ANewcomerWaitsBehindTheQueueAndDeleteWakesEveryWaiter) {
    // A count of 5 is too small for a's 10 but would do for b and c, which ask for 1 each. They
    // queue only because a is ahead of them, and main's poll for 1 fails for the same reason.
    const int32_t sema = create(5, 10);
    start("a", routine({tm_block("sceKernelWaitSema", {u(sema), 10, 0}), note("a"), exit_thread()}), 16);
    start("b", routine({tm_block("sceKernelWaitSema", {u(sema), 1, 0}), note("b"), exit_thread()}), 17);
    start("c", routine({tm_block("sceKernelWaitSema", {u(sema), 1, 0}), note("c"), exit_thread()}), 18);
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),
        record([&] { return state(sema); }),
        tm_block("sceKernelPollSema", {u(sema), 1}), note("poll"),
        tm_block("sceKernelSignalSema", {u(sema), 5}), note("signal"),
        record([&] { return state(sema); }),
        tm_block("sceKernelDeleteSema", {u(sema)}), note("delete"),
        record([&] { return std::to_string(k().semaphores.count(sema)); }),
        stop(),
    }));
    // The signal brings the count to 10, which a takes whole, so b and c stay queued at count 0.
    // The delete then ends both before it returns to main.
    const std::vector<std::string> expected = {
        "count=5 queued=3", "poll=0x800201AD", "a=0x00000000",      "signal=0x00000000", "count=0 queued=2",
        "b=0x800201B5",     "c=0x800201B5",    "delete=0x00000000", "0",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Semaphores, WaitAndPollCheckTheirCounts) {
    make_current_thread();
    const uint32_t sema = u(create(3, 4));
    struct Case {
        const char* function;
        uint32_t uid, count, result;
    };
    // The rows share one semaphore and must run in this order: from 3, the wait takes 2 and the
    // poll 1, so the second poll for 1 finds 0. A count of 5, above the maximum of 4, is an
    // illegal count to a wait but merely not available to a poll.
    const Case cases[] = {
        {"sceKernelWaitSema", sema, 0, 0x800201BD}, {"sceKernelWaitSema", sema, 5, 0x800201BD},
        {"sceKernelPollSema", sema, 0, 0x800201BD}, {"sceKernelPollSema", sema, 5, 0x800201AD},
        {"sceKernelPollSema", 0x7777, 1, 0x80020199}, {"sceKernelWaitSema", 0x7777, 1, 0x80020199},
        {"sceKernelWaitSema", sema, 2, 0},          {"sceKernelPollSema", sema, 1, 0},
        {"sceKernelPollSema", sema, 1, 0x800201AD}, {"sceKernelDeleteSema", 0x7777, 0, 0x80020199},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tm(c.function, {c.uid, c.count, 0}), c.result) << c.function << " " << c.count;
    EXPECT_EQ(k().semaphores.at(int32_t(sema)).count, 0);
}

TEST_F(Semaphores, AZeroTimeoutEndsAtTheNextTimerPassAndLeavesTheQueue) {
    const int32_t sema = create(0, 1);
    // This is the address of a word holding 0, a time-out that is already due, and not a null
    // pointer, which would set no time-out.
    const uint32_t timeout = word(0);
    start("waiter", routine({tm_block("sceKernelWaitSema", {u(sema), 1, timeout}), note("waiter"), exit_thread()}),
          16);
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return state(sema) + " word=" + std::to_string(memory().load32(timeout)); }),
        stop(),
    }));
    const std::vector<std::string> expected = {"waiter=0x800201A8", "count=0 queued=0 word=0"};
    EXPECT_EQ(events, expected);
}

TEST_F(Semaphores, AWakeWritesTheTimeLeft) {
    const int32_t sema = create(0, 1);
    const uint32_t timeout = word(10000);
    start("waiter", routine({tm_block("sceKernelWaitSemaCB", {u(sema), 1, timeout}), note("waiter"), exit_thread()}),
          16);
    run_to_stop(routine({
        tm_block("sceKernelDelayThread", {3000}),
        tm_block("sceKernelSignalSema", {u(sema), 1}),
        record([&] { return "word=" + std::to_string(memory().load32(timeout)); }),
        stop(),
    }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "waiter=0x00000000");
    // Skips the five characters of "word=".
    const uint32_t left = std::stoul(events[1].substr(5));
    // Main signals no sooner than 3000 us into the wait, so at most 10000 - 3000 = 7000 is left.
    // The lower bound leaves room for the time that the calls themselves take.
    EXPECT_LE(left, 7000u);
    EXPECT_GT(left, 5000u);
}

// Fixture for the flag tests. An attr of 0 lets one thread wait at a time, and 0x200 allows
// several.
class EventFlags : public SyncTest {
protected:
    int32_t create(uint32_t attr, uint32_t pattern) {
        return static_cast<int32_t>(tm("sceKernelCreateEventFlag", {text("flag"), attr, pattern}));
    }
    uint32_t pattern(int32_t uid) { return k().event_flags.at(uid).pattern; }
};

TEST_F(EventFlags, PollModesClearAndReject) {
    struct Case {
        uint32_t bits, mode, result, stored, after;
    };
    // The result word gets the pattern from before any clearing, even when the condition is not
    // met, and keeps 0xAAAA when the arguments are refused. For mode 0x21, 0b0110 meets 0b0011 in
    // one bit and 0b0110 & ~0b0011 leaves 0b0100. The two clear modes together, 0x30, are refused,
    // as is a poll for no bits.
    const Case cases[] = {
        {0b0011, 0x00, 0x800201AF, 0b0110, 0b0110},  // AND, not all set
        {0b0110, 0x00, 0, 0b0110, 0b0110},
        {0b0011, 0x01, 0, 0b0110, 0b0110},           // OR
        {0b0011, 0x21, 0, 0b0110, 0b0100},           // OR, clear the bits asked for
        {0b0011, 0x11, 0, 0b0110, 0},                // OR, clear all
        {0b0011, 0x30, 0x80020195, 0xAAAA, 0b0110},
        {0b0011, 0x02, 0x80020195, 0xAAAA, 0b0110},
        {0b0011, 0x40, 0x80020195, 0xAAAA, 0b0110},
        {0, 0x01, 0x800201B1, 0xAAAA, 0b0110},
    };
    for (const Case& c : cases) {
        // Each row gets a flag of its own, so what one mode clears does not reach the next.
        const int32_t flag = create(0, 0b0110);
        const uint32_t result = word(0xAAAA);
        EXPECT_EQ(tm("sceKernelPollEventFlag", {u(flag), c.bits, c.mode, result}), c.result) << c.mode;
        EXPECT_EQ(memory().load32(result), c.stored) << c.mode;
        EXPECT_EQ(pattern(flag), c.after) << c.mode;
    }
    EXPECT_EQ(tm("sceKernelPollEventFlag", {0x7777, 1, 1, 0}), 0x8002019Au);
}

TEST_F(EventFlags, SetClearAndUnknownFlags) {
    const int32_t flag = create(0, 0b0001);
    EXPECT_EQ(tm("sceKernelSetEventFlag", {u(flag), 0b1100}), 0u);
    EXPECT_EQ(pattern(flag), 0b1101u);
    EXPECT_EQ(tm("sceKernelClearEventFlag", {u(flag), 0b0101}), 0u);  // the bits given stay
    EXPECT_EQ(pattern(flag), 0b0101u);
    for (const char* function : {"sceKernelSetEventFlag", "sceKernelClearEventFlag", "sceKernelDeleteEventFlag",
                                 "sceKernelReferEventFlagStatus", "sceKernelWaitEventFlag"})
        EXPECT_EQ(tm(function, {0x7777, 1, 1, 0, 0}), 0x8002019Au) << function;
}

TEST_F(EventFlags, ASecondWaiterIsRefusedUnlessTheFlagAllowsSeveral) {
    const int32_t single = create(0, 0b0100);
    const uint32_t result = word(0);
    start("first", routine({tm_block("sceKernelWaitEventFlag", {u(single), 1, 0, 0, 0}), note("first"), exit_thread()}),
          16);
    // Bit 2 is not set, so this call would have to queue behind the first waiter and is refused.
    // Bit 4 is set already, so the next call is answered at once although the flag has a waiter.
    start("second", routine({tm_block("sceKernelWaitEventFlag", {u(single), 2, 0, 0, 0}), note("second"),
                             tm_block("sceKernelWaitEventFlag", {u(single), 4, 0, result, 0}), note("held"),
                             exit_thread()}),
          17);
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),
        tm_block("sceKernelDeleteEventFlag", {u(single)}), note("delete"),
        stop(),
    }));
    const std::vector<std::string> expected = {"second=0x800201B0", "held=0x00000000", "first=0x800201B5",
                                               "delete=0x00000000"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(memory().load32(result), 0b0100u);
}

// Waiters are checked one by one against the pattern as the one before left it. The first set
// gives 0b11: w1 takes it and clears all, so w2 finds 0 and stays. The second set gives 0b101,
// which meets w2, and its mode clears nothing.
TEST_F(EventFlags, AWaiterThatClearsAllGoesFirstAndTheNextKeepsWaiting) {
    const int32_t flag = create(0x200, 0);
    const uint32_t r1 = word(0), r2 = word(0);
    start("w1", routine({tm_block("sceKernelWaitEventFlag", {u(flag), 1, 0x11, r1, 0}), note("w1"), exit_thread()}),
          16);
    start("w2", routine({tm_block("sceKernelWaitEventFlagCB", {u(flag), 1, 0x01, r2, 0}), note("w2"), exit_thread()}),
          17);
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),
        tm_block("sceKernelSetEventFlag", {u(flag), 0b11}), note("set1"),
        record([&] { return "pattern=" + std::to_string(pattern(flag)) + " queued=" +
                            std::to_string(k().event_flags.at(flag).waiters.size()); }),
        tm_block("sceKernelSetEventFlag", {u(flag), 0b101}), note("set2"),
        stop(),
    }));
    const std::vector<std::string> expected = {"w1=0x00000000", "set1=0x00000000", "pattern=0 queued=1",
                                               "w2=0x00000000", "set2=0x00000000"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(memory().load32(r1), 0b11u);   // the pattern before the clearing
    EXPECT_EQ(memory().load32(r2), 0b101u);
    EXPECT_EQ(pattern(flag), 0b101u);
}

TEST_F(EventFlags, StatusRecordWritesNoMoreThanTheSizeAsked) {
    const int32_t flag = static_cast<int32_t>(
        tm("sceKernelCreateEventFlag", {text(std::string(40, 'f')), 0x200, 0x12}));
    tm("sceKernelSetEventFlag", {u(flag), 0x100});
    const uint32_t record_address = scratch + 0x400;
    struct Case {
        uint32_t size, written;
    };
    for (const Case c : {Case{0, 0}, Case{8, 8}, Case{100, 52}}) {
        // The fill shows how far the call wrote: the end is taken as one past the last byte that
        // is no longer 0xAA.
        for (uint32_t i = 0; i < 128; ++i)
            memory().store8(record_address + i, 0xAA);
        memory().store32(record_address, c.size);
        EXPECT_EQ(tm("sceKernelReferEventFlagStatus", {u(flag), record_address}), 0u);
        // Starts past the size word, which the test itself stores; for that reason a size of 0 is
        // compared as 0 further down.
        uint32_t touched = 4;
        for (uint32_t i = 4; i < 128; ++i)
            if (memory().load8(record_address + i) != 0xAA)
                touched = i + 1;
        EXPECT_EQ(c.size == 0 ? 0 : touched, c.written) << c.size;
        EXPECT_EQ(memory().load32(record_address), c.size);
    }
    // These reads use the record of the last case, whose size of 100 covers all 52 bytes. The
    // 40-character name is cut to 31 and a terminator.
    EXPECT_EQ(halvard::read_cstring(memory(), record_address + 4, 32), std::string(31, 'f'));
    EXPECT_EQ(memory().load32(record_address + 36), 0x200u);
    EXPECT_EQ(memory().load32(record_address + 40), 0x12u);
    // The current pattern, 0x12 | 0x100, while the word before it keeps the initial 0x12.
    EXPECT_EQ(memory().load32(record_address + 44), 0x112u);
    EXPECT_EQ(memory().load32(record_address + 48), 0u);
    // A null record address is accepted and answers 0.
    EXPECT_EQ(tm("sceKernelReferEventFlagStatus", {u(flag), 0}), 0u);
}

}  // namespace
}  // namespace hle_test
