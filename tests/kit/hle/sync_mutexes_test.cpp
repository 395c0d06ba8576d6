// Mutexes and lightweight mutexes: recursive and plain locking, hand-off of ownership
// in queue order, who may unlock, and the lightweight mutex's work area.

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace hle_test {
namespace {

// Fixture for both kinds of mutex. Plain ones are inspected through the kernel's own object and
// lightweight ones through the work area in guest memory, so a test can check the lock between two
// guest calls as well as the answers of the calls.
class Mutexes : public SyncTest {
protected:
    // The count is the initial lock count: 0 creates the mutex unlocked, and anything above makes
    // the creator its owner. The uid is returned signed, as the kernel's table is searched with
    // it.
    int32_t create(uint32_t attr, int32_t count) {
        return static_cast<int32_t>(tm("sceKernelCreateMutex", {text("mutex"), attr, u(count)}));
    }
    // Reads the kernel's object without a guest call, so looking does not change the lock. The
    // mutex must still exist, because at() throws for a missing key.
    std::string state(int32_t uid) {
        const halvard::Mutex& m = k().mutexes.at(uid);
        const halvard::Thread* owner = k().find_thread(m.owner);
        // When no thread matches the owner id the number itself is printed, which gives "owner=0"
        // for an unlocked mutex.
        return "owner=" + (owner ? owner->name : std::to_string(m.owner)) + " count=" + std::to_string(m.count);
    }
    Block lw(const std::string& name, std::initializer_list<uint32_t> args) {
        return call_block("Kernel_Library", name, args);
    }
    // Layout read here: lock count at offset 0, owner's thread id at 4, number of waiting threads
    // at 12. The attributes at 8 and the kernel mutex's uid at 16 are checked separately in a test
    // below.
    std::string work_area(uint32_t w) {
        const halvard::Thread* owner = k().find_thread(static_cast<int32_t>(memory().load32(w + 4)));
        return "count=" + std::to_string(memory().load32(w)) + " owner=" +
               (owner ? owner->name : std::to_string(memory().load32(w + 4))) +
               " waiting=" + std::to_string(memory().load32(w + 12));
    }
};

TEST_F(Mutexes, APlainMutexRefusesItsOwnerAndMakesOthersWait) {
    const int32_t mutex = create(0, 0);
    // At priority 40 this thread runs only while main is delayed, so its try meets a mutex that
    // main already holds and its lock has to wait.
    start("b", routine({tm_block("sceKernelTryLockMutex", {u(mutex), 1}), note("b-try"),
                        tm_block("sceKernelLockMutex", {u(mutex), 1, 0}), note("b-lock"),
                        record([&] { return state(mutex); }), exit_thread()}),
          40);
    run_to_stop(routine({
        tm_block("sceKernelLockMutex", {u(mutex), 1, 0}), note("a-lock"),
        tm_block("sceKernelLockMutex", {u(mutex), 1, 0}), note("a-again"),
        tm_block("sceKernelTryLockMutex", {u(mutex), 1}), note("a-try"),
        tm_block("sceKernelDelayThread", {100}),  // b tries, then waits
        tm_block("sceKernelUnlockMutex", {u(mutex), 1}), note("a-unlock"),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    // The owner's second lock and its try both answer 0x800201C8, since attribute 0 does not allow
    // recursion, while another thread's try answers 0x800201C4. After the unlock b already owns
    // the mutex when it next runs.
    const std::vector<std::string> expected = {
        "a-lock=0x00000000", "a-again=0x800201C8", "a-try=0x800201C8", "b-try=0x800201C4",
        "a-unlock=0x00000000", "b-lock=0x00000000", "owner=b count=1",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Mutexes, RecursiveCountsAndUnlockChecks) {
    make_current_thread();
    // Attribute 0x200 makes the mutex recursive, so its owner may raise the count again.
    const uint32_t mutex = u(create(0x200, 0));
    struct Case {
        const char* function;
        uint32_t uid, count, result;
        const char* after;
    };
    // The rows share one mutex and depend on their order: 2 + 3 = 5, then 5 - 3 = 2. Unlocking 3
    // of 2 is refused and leaves the count at 2, a count of 0 is refused by each call, and the
    // last unlock of 2 frees the mutex.
    const Case cases[] = {
        {"sceKernelUnlockMutex", mutex, 1, 0x800201C5, "owner=0 count=0"},  // unlocked
        {"sceKernelLockMutex", mutex, 2, 0, "owner=module_start count=2"},
        {"sceKernelTryLockMutex", mutex, 3, 0, "owner=module_start count=5"},
        {"sceKernelUnlockMutex", mutex, 3, 0, "owner=module_start count=2"},
        {"sceKernelUnlockMutex", mutex, 3, 0x800201C7, "owner=module_start count=2"},
        {"sceKernelLockMutex", mutex, 0, 0x800201BD, "owner=module_start count=2"},
        {"sceKernelTryLockMutex", mutex, 0, 0x800201BD, "owner=module_start count=2"},
        {"sceKernelUnlockMutex", mutex, 0, 0x800201BD, "owner=module_start count=2"},
        {"sceKernelUnlockMutex", mutex, 2, 0, "owner=0 count=0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tm(c.function, {c.uid, c.count, 0}), c.result) << c.function << " " << c.count;
        // The state is compared after refused calls too, to show that they changed neither the
        // owner nor the count.
        EXPECT_EQ(state(int32_t(mutex)), c.after) << c.function << " " << c.count;
    }
    for (const char* function : {"sceKernelLockMutex", "sceKernelTryLockMutex", "sceKernelUnlockMutex",
                                 "sceKernelDeleteMutex"})
        EXPECT_EQ(tm(function, {0x7777, 1, 0}), 0x800201C3u) << function;
    // Created locked: the creator owns it.
    EXPECT_EQ(state(create(0, 2)), "owner=module_start count=2");
}

TEST_F(Mutexes, AnUnlockHandsTheMutexToTheWaitersInQueueOrder) {
    const int32_t mutex = create(0, 0);
    auto waiter = [&](const std::string& name, uint32_t count) {
        // The lambda for the state entry copies name, because it runs long after this helper has
        // returned and its parameters are gone.
        return routine({tm_block("sceKernelLockMutex", {u(mutex), count, 0}), note(name),
                        record([&, name] { return name + ": " + state(mutex); }),
                        tm_block("sceKernelUnlockMutex", {u(mutex), count}), note(name + "-unlock"), exit_thread()});
    };
    start("b", waiter("b", 1), 40);
    // Asks for a count of 4 so that the state shows the count coming from the waiter's own
    // request, not from the thread that unlocks.
    start("c", waiter("c", 4), 41);
    run_to_stop(routine({
        tm_block("sceKernelLockMutex", {u(mutex), 1, 0}),
        tm_block("sceKernelDelayThread", {100}),  // b, then c, wait
        record([&] { return "queued=" + std::to_string(k().mutexes.at(mutex).waiters.size()); }),
        tm_block("sceKernelUnlockMutex", {u(mutex), 1}), note("a-unlock"),
        record([&] { return state(mutex); }),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return state(mutex); }),
        stop(),
    }));
    // Right after main's unlock the owner is b, although b has not run yet: the unlock itself
    // passes the mutex on, so no other thread can take it in between. When b unlocks, c receives
    // it with its own count of 4, and an unlock of 4 brings it back to 0.
    const std::vector<std::string> expected = {
        "queued=2",           "a-unlock=0x00000000", "owner=b count=1", "b=0x00000000", "b: owner=b count=1",
        "b-unlock=0x00000000", "c=0x00000000",       "c: owner=c count=4", "c-unlock=0x00000000", "owner=0 count=0",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Mutexes, DeleteEndsTheWaitsAndTheTimeoutLeavesTheQueue) {
    const int32_t mutex = create(0, 1);  // owned by nobody that runs: module_start is not current yet
    const uint32_t timeout = word(500);
    // The limit of 500 µs runs out within main's delay of 1000, so this thread has left the queue
    // before main counts it.
    start("late", routine({tm_block("sceKernelLockMutex", {u(mutex), 1, timeout}), note("late"), exit_thread()}), 16);
    start("kept", routine({tm_block("sceKernelLockMutex", {u(mutex), 1, 0}), note("kept"), exit_thread()}), 17);
    run_to_stop(routine({
        tm_block("sceKernelDelayThread", {1000}),
        record([&] { return "queued=" + std::to_string(k().mutexes.at(mutex).waiters.size()); }),
        tm_block("sceKernelDeleteMutex", {u(mutex)}), note("delete"),
        stop(),
    }));
    // One waiter is left in the queue after the time-out. The delete wakes it with 0x800201B5, and
    // its entry comes before main's because priority 17 is better.
    const std::vector<std::string> expected = {"late=0x800201A8", "queued=1", "kept=0x800201B5", "delete=0x00000000"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(memory().load32(timeout), 0u);
}

TEST_F(Mutexes, ALightweightMutexIsAKernelMutexFoundThroughItsWorkArea) {
    make_current_thread();
    const uint32_t w = scratch + 0x200;
    EXPECT_EQ(tm("sceKernelCreateLwMutex", {w, text("lw"), 0x200, 2}), 0u);
    // The create stores the uid of the kernel mutex at offset 16 of the work area, which ties the
    // lightweight calls to the kernel's table.
    const int32_t uid = static_cast<int32_t>(memory().load32(w + 16));
    ASSERT_EQ(k().mutexes.count(uid), 1u);
    EXPECT_EQ(memory().load32(w + 8), 0x200u);
    EXPECT_EQ(work_area(w), "count=2 owner=module_start waiting=0");
    // The plain functions reach the same lock by its uid.
    EXPECT_EQ(tm("sceKernelUnlockMutex", {u(uid), 1}), 0u);
    EXPECT_EQ(call("Kernel_Library", "sceKernelLockLwMutex", {w, 3, 0}), 0u);
    // The plain unlock took 1 from the 2 and the lightweight lock added 3, so both kinds of call
    // work on one count and the work area follows each change.
    EXPECT_EQ(work_area(w), "count=4 owner=module_start waiting=0");
    // More than the 4 held, so the unlock is refused and the full 4 can still be released below.
    EXPECT_EQ(call("Kernel_Library", "sceKernelUnlockLwMutex", {w, 5}), 0x800201C7u);
    EXPECT_EQ(call("Kernel_Library", "sceKernelUnlockLwMutex", {w, 0}), 0x800201BDu);
    EXPECT_EQ(call("Kernel_Library", "sceKernelLockLwMutexCB", {w, 0, 0}), 0x800201BDu);
    EXPECT_EQ(call("Kernel_Library", "sceKernelUnlockLwMutex", {w, 4}), 0u);
    EXPECT_EQ(work_area(w), "count=0 owner=0 waiting=0");
    // Unlocked: the lightweight kind answers C7 where the plain kind answers C5.
    EXPECT_EQ(call("Kernel_Library", "sceKernelUnlockLwMutex", {w, 1}), 0x800201C7u);
    EXPECT_EQ(tm("sceKernelUnlockMutex", {u(uid), 1}), 0x800201C5u);

    EXPECT_EQ(tm("sceKernelDeleteLwMutex", {w}), 0u);
    EXPECT_EQ(k().mutexes.count(uid), 0u);
    struct Case {
        const char* module;
        const char* function;
    };
    // A lightweight call has only the work area to go by, so one whose mutex was deleted must be
    // told apart from a live one.
    for (const Case c : {Case{"ThreadManForUser", "sceKernelDeleteLwMutex"},
                         Case{"Kernel_Library", "sceKernelLockLwMutex"},
                         Case{"Kernel_Library", "sceKernelUnlockLwMutex"}}) {
        EXPECT_EQ(call(c.module, c.function, {w, 1, 0}), 0x800201C3u) << "deleted " << c.function;
        // This address was not given to a create, and it must answer the same as a deleted mutex.
        EXPECT_EQ(call(c.module, c.function, {scratch + 0x300, 1, 0}), 0x800201C3u) << "never made " << c.function;
    }
}

TEST_F(Mutexes, AnotherThreadMayUnlockALightweightMutexAndTheWorkAreaShowsTheWaiter) {
    const uint32_t w = scratch + 0x200;
    // Main runs first and creates the mutex locked, so by the time this thread asks for 3 it has
    // to wait.
    start("waiter", routine({lw("sceKernelLockLwMutex", {w, 3, 0}), note("waiter"),
                             record([&] { return "waiter: " + work_area(w); }), exit_thread()}),
          40);
    // Wakes at 200 µs, between main's two looks at 100 and 300, and unlocks a mutex that
    // module_start holds; with attribute 0 that is accepted.
    start("stranger", routine({tm_block("sceKernelDelayThread", {200}), lw("sceKernelUnlockLwMutex", {w, 1}),
                               note("stranger"), exit_thread()}),
          50);
    run_to_stop(routine({
        tm_block("sceKernelCreateLwMutex", {w, text("lw"), 0, 1}),
        tm_block("sceKernelDelayThread", {100}),  // the waiter waits
        record([&] { return "waiting: " + work_area(w); }),
        tm_block("sceKernelDelayThread", {200}),  // the stranger unlocks
        record([&] { return "after: " + work_area(w); }),
        stop(),
    }));
    // The stranger's unlock of 1 brings the count to 0 and passes the mutex to the waiter with a
    // count of 3, and the waiting field falls back to 0. The waiter's entries come before the
    // stranger's because priority 40 is better than 50.
    const std::vector<std::string> expected = {
        "waiting: count=1 owner=module_start waiting=1",
        "waiter=0x00000000",
        "waiter: count=3 owner=waiter waiting=0",
        "stranger=0x00000000",
        "after: count=3 owner=waiter waiting=0",
    };
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace hle_test
