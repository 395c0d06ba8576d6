// Thread creation, stacks, arguments and the thread lifecycle.

#include <cstring>

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using halvard::ThreadStatus;

constexpr uint32_t entry = 0x08900100;

TEST_F(KernelTest, CreateThreadRefusesBadArgumentsWithoutUsingAUid) {
    struct Case {
        uint32_t entry, priority, stack_size, error;
    };
    // One bad argument per row: a zero or misaligned entry, a priority of 0 or 128, and a stack of
    // 511 bytes, one short of the 512 accepted below.
    const Case cases[] = {
        {0, 32, 0x1000, 0x80020192},          {entry + 2, 32, 0x1000, 0x80020192},
        {entry, 0, 0x1000, 0x80020193},       {entry, 128, 0x1000, 0x80020193},
        {entry, 32, 511, 0x80020194},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(k().create_thread("t", c.entry, c.priority, c.stack_size, 0, 0)), c.error);
    EXPECT_EQ(k().next_uid, 256);

    const int32_t a = k().create_thread("a", entry, 32, 512, 0, 0);
    const int32_t between = k().allocate_block("between", 0, 16, 0);
    // 513 bytes round up to 768, the next multiple of 256. Threads and memory blocks draw uids
    // from one counter: "a" takes 256 and its stack 257, the plain block 258, so "b" gets 259.
    const int32_t b = k().create_thread("b", entry, 32, 513, 0, 0);
    // Each thread's stack block takes a uid right after the thread's own.
    EXPECT_EQ(a, 256);
    EXPECT_EQ(between, 258);
    EXPECT_EQ(b, 259);
    EXPECT_EQ(k().find_thread(a)->stack_size, 512u);
    EXPECT_EQ(k().find_thread(b)->stack_size, 768u);
    EXPECT_EQ(k().find_block(k().find_thread(b)->stack_block)->name, "stack:b");
}

TEST_F(KernelTest, NewStackIsFilledUnlessAskedNotAndCarriesItsMarkers) {
    // Both passes share one kernel and the first thread is not deleted, so the second stack comes
    // from RAM still at zero, where an unfilled word can be told from a filled one.
    for (uint32_t attributes : {0u, halvard::thread_attr_no_stack_fill}) {
        SCOPED_TRACE(attributes);
        const int32_t uid = k().create_thread("t", entry, 32, 0x1000, attributes, 0);
        const halvard::Thread& t = *k().find_thread(uid);
        const uint32_t top = t.stack_base + t.stack_size;
        // The top 256 bytes are kept apart from the fill: they hold markers such as the uid at top
        // - 64 and the stack base at top - 56, and the other words sampled there read 0 in both
        // passes.
        EXPECT_EQ(t.context_area, top - 256);
        EXPECT_EQ(memory().load32(top - 64), static_cast<uint32_t>(uid));
        EXPECT_EQ(memory().load32(top - 56), t.stack_base);
        EXPECT_EQ(memory().load32(top - 8), 0xFFFFFFFFu);
        EXPECT_EQ(memory().load32(top - 4), 0xFFFFFFFFu);
        // The lowest word carries the uid with or without the fill, so the fill is checked from
        // stack_base + 4.
        EXPECT_EQ(memory().load32(t.stack_base), static_cast<uint32_t>(uid));
        EXPECT_EQ(memory().load32(top - 60), 0u);
        EXPECT_EQ(memory().load32(top - 256), 0u);
        // Fresh guest RAM is zero, so an unfilled stack still reads 0 below the top area.
        EXPECT_EQ(memory().load32(top - 260), attributes == 0 ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(memory().load32(t.stack_base + 4), attributes == 0 ? 0xFFFFFFFFu : 0u);
    }
}

TEST_F(KernelTest, StartThreadPlacesItsArgumentBelowTheContextArea) {
    const uint32_t arg = 0x08A00000;
    for (char i = 0; i < 5; ++i)
        memory().store8(arg + static_cast<uint32_t>(i), static_cast<uint8_t>('a' + i));
    const int32_t uid = k().create_thread("t", entry, 40, 0x1000, 0, 0x1234);
    const Context before = cpu();

    ASSERT_EQ(k().start_thread(cpu(), uid, 5, arg), 0);
    EXPECT_EQ(std::memcmp(&before, &cpu(), sizeof(Context)), 0) << "the caller's context changed";
    const halvard::Thread& t = *k().find_thread(uid);
    const uint32_t top = t.stack_base + t.stack_size;
    EXPECT_EQ(t.status, ThreadStatus::ready);
    EXPECT_EQ(t.context.gpr[reg::a0], 5u);
    // The 5 argument bytes take 16 below the 256-byte context area, so a1 is top - (256 + 16) =
    // top - 272; sp lies another 64 lower, at top - 336.
    EXPECT_EQ(t.context.gpr[reg::a1], top - 272);
    EXPECT_EQ(t.context.gpr[reg::sp], top - 336);
    EXPECT_EQ(t.context.gpr[reg::k0], top - 256);
    EXPECT_EQ(t.context.gpr[reg::ra], halvard::thread_exit_address);
    EXPECT_EQ(t.context.gpr[reg::gp], 0x1234u);
    EXPECT_EQ(t.context.pc, entry);
    EXPECT_EQ(t.context.vfpu_control[0], 0xE4u);
    EXPECT_EQ(t.context.vfpu_control[1], 0xE4u);
    EXPECT_EQ(t.context.vfpu_control[2], 0u);
    std::string copied;
    for (uint32_t i = 0; i < 5; ++i)
        copied += static_cast<char>(memory().load8(top - 272 + i));
    EXPECT_EQ(copied, "abcde");

    // The thread is ready by now, so a second start and a delete are both refused, with the same
    // code.
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(cpu(), uid, 0, 0)), 0x800201A4u);
    EXPECT_EQ(static_cast<uint32_t>(k().delete_thread(uid)), 0x800201A4u);
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(cpu(), 9999, 0, 0)), 0x80020198u);

    const int32_t plain = k().create_thread("u", entry, 40, 0x1000, 0, 0);
    // With a null argument pointer a0 keeps the length 5, a1 is 0, and sp is only 256 + 64 = 320
    // below the top.
    ASSERT_EQ(k().start_thread(cpu(), plain, 5, 0), 0);
    const halvard::Thread& u = *k().find_thread(plain);
    EXPECT_EQ(u.context.gpr[reg::a0], 5u);
    EXPECT_EQ(u.context.gpr[reg::a1], 0u);
    EXPECT_EQ(u.context.gpr[reg::sp], u.stack_base + u.stack_size - 320);
}

TEST_F(KernelTest, ReturningModuleStartIsDeletedWhileOtherThreadsStayDormant) {
    const uint32_t free_at_start = k().free_memory();
    int32_t worker_uid = 0;
    // start_thread has set ra to the thread exit address, so returning from the entry ends the
    // thread, and the 7 in v0 becomes its exit status.
    const uint32_t worker = routine({[&](Context& ctx, uint32_t) {
        events.push_back("worker");
        ctx.gpr[reg::v0] = 7;
        ctx.pc = ctx.gpr[reg::ra];  // returns from its entry
    }});
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            // Priority 16 beats main's 32, so the worker runs to its end before main continues;
            // its 7 must not show up in main's v0.
            worker_uid = k().create_thread("worker", worker, 16, 0x1000, 0, test_gp);
            ctx.gpr[reg::a0] = static_cast<uint32_t>(worker_uid);
            call(ctx, start_stub, next);
        },
        [&](Context& ctx, uint32_t) {
            events.push_back("main v0=" + std::to_string(ctx.gpr[reg::v0]));
            ctx.pc = halvard::thread_exit_address;
        },
    });
    run(main);

    EXPECT_EQ(events, (std::vector<std::string>{"worker", "main v0=0"}));
    ASSERT_EQ(k().threads.size(), 1u);
    const halvard::Thread* t = k().find_thread(worker_uid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, ThreadStatus::dormant);
    EXPECT_EQ(t->exit_status, 7);
    EXPECT_EQ(k().free_memory(), free_at_start - 0x1000) << "module_start's stack was not freed";
    EXPECT_EQ(k().start_thread(cpu(), worker_uid, 0, 0), 0) << "a dormant thread can start again";
}

TEST_F(KernelTest, ChangePriorityAndTerminate) {
    const int32_t self = k().create_thread("self", entry, 20, 0x1000, 0, 0);
    const int32_t dormant = k().create_thread("dormant", entry, 20, 0x1000, 0, 0);
    const int32_t waiter = k().create_thread("waiter", entry, 20, 0x1000, 0, 0);
    k().start_thread(cpu(), self, 0, 0);
    k().start_thread(cpu(), waiter, 0, 0);
    // Makes "self" the current thread, which the calls below rely on: uid 0 then means it, and
    // terminating it by its own uid is refused.
    k().switch_to(cpu(), *k().find_thread(self));

    EXPECT_EQ(k().change_priority(cpu(), 0, 0), 0);
    EXPECT_EQ(k().find_thread(self)->priority, 20u);
    EXPECT_EQ(static_cast<uint32_t>(k().change_priority(cpu(), dormant, 10)), 0x800201A2u);
    EXPECT_EQ(static_cast<uint32_t>(k().change_priority(cpu(), waiter, 128)), 0x80020193u);
    EXPECT_EQ(static_cast<uint32_t>(k().change_priority(cpu(), 9999, 10)), 0x80020198u);

    // A waiting thread leaves its object's queue when terminated.
    halvard::Thread& w = *k().find_thread(waiter);
    // The wait is built by hand, so its parts must agree: the queue of semaphore 900 holds the
    // uid, and the thread's status, wait type and object point back to that queue.
    k().semaphores[900].waiters = {waiter};
    w.status = ThreadStatus::waiting;
    w.wait.type = halvard::WaitType::sema;
    w.wait.object = 900;
    EXPECT_EQ(static_cast<uint32_t>(k().terminate_thread(cpu(), self, false)), 0x80020197u);
    EXPECT_EQ(k().terminate_thread(cpu(), waiter, false), 0);
    EXPECT_TRUE(k().semaphores[900].waiters.empty());
    EXPECT_EQ(w.status, ThreadStatus::dormant);
    EXPECT_EQ(static_cast<uint32_t>(w.exit_status), 0x800201ACu);
    // With true the thread is deleted too, even when already dormant, so w must not be used after
    // this call.
    EXPECT_EQ(k().terminate_thread(cpu(), waiter, true), 0);
    EXPECT_EQ(k().find_thread(waiter), nullptr);
}

TEST_F(KernelTest, LoaderThreadWithoutRoomForItsStackFailsStartUp) {
    halvard::reset_kernel_for_tests();
    // The reset dropped what SetUp installed. RAM ends at 0x0A000000, so starting at 0x09FF0000
    // leaves 0x10000 bytes, a quarter of the stack needed.
    k().install(*runtime, test_gp, 0x09FF0000);  // 64 KiB left above the image
    try {
        k().start_loader_thread(cpu(), entry);
        FAIL() << "no error";
    } catch (const corvane::Error& error) {
        EXPECT_NE(std::string(error.what()).find("no room for the 256 KiB stack"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(k().threads.empty());
    EXPECT_EQ(k().current_thread, 0);
}

TEST_F(KernelTest, ResetGivesAFreshKernel) {
    k().create_thread("t", entry, 32, 0x1000, 0, 0);
    k().now_us = 12345;
    halvard::reset_kernel_for_tests();
    EXPECT_TRUE(k().threads.empty());
    // A reset kernel has no memory to hand out until install runs, which is why the test above
    // installs again after its reset.
    EXPECT_TRUE(k().free_list.empty());
    EXPECT_EQ(k().next_uid, 256);
    EXPECT_EQ(k().now_us, 0u);
    EXPECT_EQ(k().runtime, nullptr);
}

}  // namespace
}  // namespace kernel_test
