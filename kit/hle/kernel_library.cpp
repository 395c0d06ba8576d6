// Kernel_Library and ThreadManForUser odds and ends: interrupt masking, guest
// memory copy and fill, thread-stack queries, the profiler queries, and
// sceKernelExtendThreadStack, which runs a guest function on a fresh stack.

#include <string>

#include "kit/hle/guest_copy.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
using corvane::AllegrexContext;
using corvane::Runtime;

constexpr const char* threadman = "ThreadManForUser";
constexpr const char* kernel_library = "Kernel_Library";
constexpr uint32_t profiler_record_size = 80;

// Bytes left between sp and the low end of a stack that grows downwards. With base 0x1000, an sp
// of 0x1400 leaves 0x400; an sp of 0x0FF0 gives 0 instead of wrapping to 0xFFFFFFF0.
uint32_t stack_left(uint32_t sp, uint32_t base) { return sp >= base ? sp - base : 0; }

// Answers the state from before the call, for the guest to hand back to cpu_resume_intr. That
// makes pairs nest: an inner suspend answers 0, so its resume leaves interrupts off until the
// outer resume passes 1.
void cpu_suspend_intr(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const bool was_enabled = k.interrupts_enabled;
    k.interrupts_enabled = false;
    k.finish(ctx, was_enabled ? 1 : 0);
}

// Interrupts that became pending meanwhile start in this call's finish.
void cpu_resume_intr(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Must be set before finish, which would otherwise still find interrupts masked. Any value but
    // 0 enables them.
    k.interrupts_enabled = ctx.gpr[reg::a0] != 0;
    k.finish(ctx, 0);
}

void is_cpu_intr_enable(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, kernel().interrupts_enabled ? 1 : 0);
}

// The copy order is fixed because it can decide the result when the two ranges overlap. Like
// memcpy in C, the call answers the destination.
void memcpy_forward(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t destination = ctx.gpr[reg::a0];
    copy_guest_bytes(rt.memory, destination, ctx.gpr[reg::a1], ctx.gpr[reg::a2], CopyOrder::ascending);
    kernel().finish(ctx, destination);
}

void memset_bytes(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t destination = ctx.gpr[reg::a0];
    // Only the low byte of a1 counts: 0x1FF fills with 0xFF.
    fill_guest_bytes(rt.memory, destination, static_cast<uint8_t>(ctx.gpr[reg::a1]), ctx.gpr[reg::a2]);
    kernel().finish(ctx, destination);
}

void check_thread_stack(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Without a current thread there is no stack to measure, and the answer is 0.
    const Thread* self = k.current_thread != 0 ? k.find_thread(k.current_thread) : nullptr;
    k.finish(ctx, self != nullptr ? stack_left(ctx.gpr[reg::sp], self->stack_base) : 0);
}

void get_thread_stack_free_size(Runtime&, AllegrexContext& ctx) {
    log_once("thread-stack-free", "[kernel] sceKernelGetThreadStackFreeSize (UNVERIFIED: no game traced yet)");
    Kernel& k = kernel();
    int32_t uid = static_cast<int32_t>(ctx.gpr[reg::a0]);
    if (uid == 0)
        uid = k.current_thread;
    const Thread* thread = k.find_thread(uid);
    if (thread == nullptr) {
        k.finish(ctx, kernel_error::unknown_thread);
        return;
    }
    // The calling thread's sp is live in ctx; for another thread the value comes from its saved
    // context.
    const uint32_t sp = uid == k.current_thread ? ctx.gpr[reg::sp] : thread->context.gpr[reg::sp];
    k.finish(ctx, stack_left(sp, thread->stack_base));
}

// Builds one handler per function name. The name is part of the log key, so each function prints
// its own line once. The guest's record is filled with zeros, and a null record is skipped with
// the same answer of 0.
corvane::HleHandler refer_profiler(std::string name) {
    return [name = std::move(name)](Runtime& rt, AllegrexContext& ctx) {
        log_once("profiler-" + name, "[kernel] " + name + " (UNVERIFIED: no game traced yet)");
        if (const uint32_t record = ctx.gpr[reg::a0]; record != 0)
            rt.memory.zero(record, profiler_record_size);
        kernel().finish(ctx, 0);
    };
}

// The function runs on a block of its own and returns through the guest-call return.
// A stack that cannot be allocated is refused rather than run on the caller's stack.
void extend_thread_stack(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const uint32_t size = ctx.gpr[reg::a0];
    const uint32_t function = ctx.gpr[reg::a1];
    const uint32_t argument = ctx.gpr[reg::a2];
    // Checked before the allocation, so this refusal has no block to free.
    if (function == 0) {
        k.finish(ctx, kernel_error::illegal_entry);
        return;
    }
    const int32_t block = k.allocate_block("ExtendStack", 1, size, 0);
    // A negative result is an error and not a block id, so it is never looked up.
    const MemoryBlock* stack = block >= 0 ? k.find_block(block) : nullptr;
    if (stack == nullptr) {
        k.finish(ctx, kernel_error::no_memory);
        return;
    }
    const uint32_t caller_sp = ctx.gpr[reg::sp];
    // The stack grows downwards, so sp starts at the block's end, rounded down to 16 bytes: a
    // block at 0x08800010 of size 0x1008 ends at 0x08801018 and gives 0x08801010.
    ctx.gpr[reg::sp] = (stack->address + stack->size) & ~uint32_t{15};
    k.call_guest(
        ctx, function, {argument, 0, 0, 0, 0, 0, 0, 0},
        [caller_sp, block](AllegrexContext& c, uint32_t result) {
            // Runs after the guest function has returned, when this handler is long done; hence
            // the captures by value. The caller's sp comes back before the block is freed, so the
            // context no longer points into it, and finish then passes the function's result to
            // the caller.
            c.gpr[reg::sp] = caller_sp;
            kernel().free_block(block);
            kernel().finish(c, result);
        },
        4);
}

}  // namespace

// Not covered by register_kernel_library; a program that wants both sets has to run both
// registrars.
void register_stack_extension(HleRegistrar& registrar) {
    registrar.add(threadman, "sceKernelExtendThreadStack", extend_thread_stack);
}

// add throws for a name the NID registry lacks, so one missing name ends the registration there,
// with the earlier lines already bound.
void register_kernel_library(HleRegistrar& registrar) {
    registrar.add(threadman, "sceKernelGetThreadStackFreeSize", get_thread_stack_free_size);
    registrar.add(threadman, "sceKernelReferThreadProfiler", refer_profiler("sceKernelReferThreadProfiler"));
    registrar.add(threadman, "sceKernelReferGlobalProfiler", refer_profiler("sceKernelReferGlobalProfiler"));
    registrar.add(threadman, "sceKernelCheckThreadStack", check_thread_stack);
    // Bindings are kept per module and NID, so a function offered by two modules is bound once
    // under each.
    registrar.add(kernel_library, "sceKernelCheckThreadStack", check_thread_stack);
    registrar.add(kernel_library, "sceKernelMemcpy", memcpy_forward);
    registrar.add(kernel_library, "sceKernelCpuSuspendIntr", cpu_suspend_intr);
    registrar.add(kernel_library, "sceKernelCpuResumeIntr", cpu_resume_intr);
    registrar.add(kernel_library, "sceKernelCpuResumeIntrWithSync", cpu_resume_intr);
    registrar.add(kernel_library, "sceKernelIsCpuIntrEnable", is_cpu_intr_enable);
    registrar.add(kernel_library, "sceKernelMemset", memset_bytes);
}

}  // namespace halvard
