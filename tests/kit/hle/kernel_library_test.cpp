// Interrupt masking, guest memory copy and fill, stack queries, the profilers and
// sceKernelExtendThreadStack.

#include <gtest/gtest.h>

#include "hle_fixture.h"

namespace hle_test {
namespace {

constexpr const char* kl = "Kernel_Library";

class KernelLibrary : public HleTest {
protected:
    // The values are stored one byte at a time, so the address needs no alignment.
    void bytes_at(uint32_t address, std::vector<uint8_t> values) {
        for (size_t i = 0; i < values.size(); ++i)
            memory().store8(address + static_cast<uint32_t>(i), values[i]);
    }
    std::vector<uint8_t> read(uint32_t address, uint32_t count) {
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(memory().load8(address + i));
        return out;
    }
};

// Suspending returns the state it found, 1 and then 0 when nested. Resuming restores the state it
// is given, so the inner pair's resume with 0 leaves interrupts masked and the outer one with 1
// enables them.
TEST_F(KernelLibrary, InterruptMaskingAnswersThePreviousState) {
    EXPECT_EQ(call(kl, "sceKernelIsCpuIntrEnable"), 1u);
    EXPECT_EQ(call(kl, "sceKernelCpuSuspendIntr"), 1u);
    EXPECT_EQ(call(kl, "sceKernelCpuSuspendIntr"), 0u);
    EXPECT_EQ(call(kl, "sceKernelIsCpuIntrEnable"), 0u);
    EXPECT_EQ(call(kl, "sceKernelCpuResumeIntr", {0}), 0u);
    EXPECT_FALSE(k().interrupts_enabled);
    EXPECT_EQ(call(kl, "sceKernelCpuResumeIntrWithSync", {1}), 0u);
    EXPECT_TRUE(k().interrupts_enabled);
}

TEST_F(KernelLibrary, AnInterruptQueuedWhileMaskedRunsAtTheResume) {
    const uint32_t handler = routine({[&](Context& ctx, uint32_t) {
        events.push_back("handler a0=" + std::to_string(ctx.gpr[reg::a0]));
        // The handler ignores the block's next address and returns through ra, where the kernel
        // expects it back.
        ctx.pc = ctx.gpr[reg::ra];  // back to the interrupt return
    }});
    const uint32_t suspend = stub(kl, "sceKernelCpuSuspendIntr");
    const uint32_t resume = stub(kl, "sceKernelCpuResumeIntr");
    const uint32_t main = routine({
        [=](Context& ctx, uint32_t next) { invoke(ctx, suspend, next); },
        [&, handler](Context& ctx, uint32_t next) {
            halvard::InterruptCall call;
            // The handler's address and its arguments are all the queue needs; the 30 put first
            // must arrive in a0.
            call.handler = handler;
            call.args = {30, 0, 0, 0, 0, 0, 0, 0};
            call.argc = 4;
            k().queue_interrupt(std::move(call));
            events.push_back("queued");
            // A harmless system call is made while interrupts are masked, to show that passing
            // through the kernel does not deliver the queued one.
            invoke(ctx, stub("ThreadManForUser", "sceKernelGetThreadId"), next);
        },
        [&, resume](Context& ctx, uint32_t next) {
            events.push_back("still queued=" + std::to_string(k().pending_interrupts.size()));
            // The handler runs within this resume, before the caller's next block. The resume's
            // own answer of 0 must survive it, which the "resumed" note checks.
            invoke(ctx, resume, next, {1});
        },
        note("resumed"),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    const std::vector<std::string> expected = {"queued", "still queued=1", "handler a0=30", "resumed=0x00000000"};
    EXPECT_EQ(events, expected);
}

TEST_F(KernelLibrary, MemcpyCopiesUpwardsAndMemsetUsesTheLowByte) {
    bytes_at(scratch, {1, 2, 3, 4, 5});
    // The destination overlaps the source one byte higher, so an upward copy reads back what it
    // has just written and spreads the first 1 over all five bytes. A copy that respected the
    // overlap would give 1, 1, 2, 3, 4.
    EXPECT_EQ(call(kl, "sceKernelMemcpy", {scratch + 1, scratch, 4}), scratch + 1);
    EXPECT_EQ(read(scratch, 5), (std::vector<uint8_t>{1, 1, 1, 1, 1}));

    bytes_at(scratch, {1, 2, 3, 4, 5});
    // With the destination below the source, the same upward copy is harmless: 2, 3, 4, 5 move
    // down and the last 5 stays.
    EXPECT_EQ(call(kl, "sceKernelMemcpy", {scratch, scratch + 1, 4}), scratch);
    EXPECT_EQ(read(scratch, 5), (std::vector<uint8_t>{2, 3, 4, 5, 5}));

    // From VRAM (a region of its own) into RAM: the byte-by-byte path.
    bytes_at(0x04000000, {9, 8, 7});
    // 0x44000000 is the uncached view of the VRAM at 0x04000000, so the bytes written through one
    // address must be found through the other.
    EXPECT_EQ(call(kl, "sceKernelMemcpy", {scratch + 0x20, 0x44000000, 3}), scratch + 0x20);
    EXPECT_EQ(read(scratch + 0x20, 3), (std::vector<uint8_t>{9, 8, 7}));

    bytes_at(scratch, {0, 0, 0, 0});
    // 0x1FF is cut to 0xFF, and the fourth byte stays 0 because the count is 3.
    EXPECT_EQ(call(kl, "sceKernelMemset", {scratch, 0x1FF, 3}), scratch);
    EXPECT_EQ(read(scratch, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0}));
    // A count of zero writes nothing yet still returns the destination, so the first byte keeps
    // its 0xFF.
    EXPECT_EQ(call(kl, "sceKernelMemset", {scratch, 0x11, 0}), scratch);
    EXPECT_EQ(read(scratch, 1), (std::vector<uint8_t>{0xFF}));
}

TEST_F(KernelLibrary, StackQueriesMeasureFromTheStackBase) {
    // No thread is current yet, and the answer is then 0.
    EXPECT_EQ(tm("sceKernelCheckThreadStack"), 0u);
    make_current_thread();
    const halvard::Thread* self = k().find_thread(k().current_thread);
    // The stack grows down towards its base, so the free size is sp minus stack_base, here 0x300.
    cpu().gpr[reg::sp] = self->stack_base + 0x300;
    EXPECT_EQ(tm("sceKernelCheckThreadStack"), 0x300u);
    EXPECT_EQ(call(kl, "sceKernelCheckThreadStack"), 0x300u);
    EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {0}), 0x300u);
    // An sp below the base answers 0; a bare subtraction would wrap to 0xFFFFFFF0.
    cpu().gpr[reg::sp] = self->stack_base - 16;
    EXPECT_EQ(tm("sceKernelCheckThreadStack"), 0u);

    // Another thread: its saved sp.
    const int32_t other = start("other", code_base + 0x8000, 0x30);
    halvard::Thread* t = k().find_thread(other);
    // A thread that is not running has its registers in its saved context, so that is where the
    // query must take sp from.
    t->context.gpr[reg::sp] = t->stack_base + 0x120;
    EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {static_cast<uint32_t>(other)}), 0x120u);
    EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {0x7777}), 0x80020198u);
}

TEST_F(KernelLibrary, ProfilersClearTheirRecordAndSayOnceThatTheyAreUnverified) {
    // The record is 80 bytes long; the pattern runs past it so that an overlong clear would show
    // at byte 80.
    for (uint32_t i = 0; i < 84; ++i)
        memory().store8(scratch + i, 0xAA);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tm("sceKernelReferThreadProfiler", {scratch}), 0u);
    // A null address is accepted with the same answer of 0, and it brings no second notice. The
    // other profiler still prints its own.
    EXPECT_EQ(tm("sceKernelReferThreadProfiler", {0}), 0u);
    EXPECT_EQ(tm("sceKernelReferGlobalProfiler", {0}), 0u);
    EXPECT_EQ(tm("sceKernelReferGlobalProfiler", {0}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] sceKernelReferThreadProfiler (UNVERIFIED: no game traced yet)\n"
              "[kernel] sceKernelReferGlobalProfiler (UNVERIFIED: no game traced yet)\n");
    for (uint32_t i = 0; i < 80; ++i)
        ASSERT_EQ(memory().load8(scratch + i), 0u) << i;
    EXPECT_EQ(memory().load8(scratch + 80), 0xAAu);
}

TEST_F(KernelLibrary, ExtendThreadStackRunsTheFunctionOnAFreshBlock) {
    uint32_t seen_a0 = 0, seen_sp = 0, block_top = 0, block_size = 0, caller_sp = 0;
    const uint32_t function = routine({[&](Context& ctx, uint32_t) {
        seen_a0 = ctx.gpr[reg::a0];
        seen_sp = ctx.gpr[reg::sp];
        // The block exists only while the function runs, so its address and size have to be noted
        // from inside.
        for (const auto& [uid, block] : k().blocks)
            if (block.name == "ExtendStack") {
                block_top = block.address + block.size;
                block_size = block.size;
            }
        ctx.gpr[reg::v0] = 42;
        ctx.pc = ctx.gpr[reg::ra];
    }});
    const uint32_t extend = stub("ThreadManForUser", "sceKernelExtendThreadStack");
    uint32_t free_before = 0;
    const uint32_t main = routine({
        [&, extend, function](Context& ctx, uint32_t next) {
            caller_sp = ctx.gpr[reg::sp];
            free_before = k().free_memory();
            // A size of 0x1001 is rounded up to the next multiple of 0x100, giving the 0x1100
            // checked below. The third argument, 7, reaches the function in a0.
            invoke(ctx, extend, next, {0x1001, function, 7});
        },
        [&](Context& ctx, uint32_t next) {
            // The function's v0 of 42 comes back as the call's own result. By then sp is the
            // caller's again and the block has been freed.
            events.push_back("v0=" + std::to_string(ctx.gpr[reg::v0]) +
                             " sp back=" + std::to_string(ctx.gpr[reg::sp] == caller_sp) +
                             " freed=" + std::to_string(k().free_memory() == free_before));
            invoke(ctx, extend, next, {0x7FFFFFF0, function, 8});
        },
        note("too big"),
        [&, extend](Context& ctx, uint32_t next) { invoke(ctx, extend, next, {0x100, 0, 9}); },
        note("no function"),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    // The refused call passed 8, so a 7 here also shows that the function did not run a second
    // time.
    EXPECT_EQ(seen_a0, 7u);
    EXPECT_EQ(block_size, 0x1100u);
    // The function starts at the top of the block, aligned down to 16 bytes.
    EXPECT_EQ(seen_sp, block_top & ~15u);
    // A stack that cannot be had is refused; the function does not run on the caller's stack.
    const std::vector<std::string> expected = {"v0=42 sp back=1 freed=1", "too big=0x80020190",
                                               "no function=0x80020192"};
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace hle_test
