// Guest code run in interrupt context: one call at a time from a FIFO, on a shared stack.

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_hooks.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;

}  // namespace

void Kernel::queue_interrupt(InterruptCall call) {
    pending_interrupts.push_back(std::move(call));
}

bool Kernel::begin_pending_interrupt(corvane::AllegrexContext& context) {
    if (pending_interrupts.empty())
        return false;
    // The call leaves the queue before on_start and the handler run, so whatever they queue waits
    // behind the calls already there.
    InterruptCall call = std::move(pending_interrupts.front());
    pending_interrupts.pop_front();
    in_interrupt = true;
    interrupt_completion = std::move(call.completion);
    if (call.on_start)
        call.on_start();

    // The whole context is replaced and the old one is not kept here, so a caller that wants to
    // resume a thread must have saved it first. Every handler can start at the same stack top
    // because only one runs at a time.
    context = thread_template;
    for (unsigned i = 0; i < 4; ++i)
        context.gpr[reg::a0 + i] = call.args[i];
    // The cap of 8 matches the size of args; with argc 4 or less the t registers keep the
    // template's values.
    for (uint32_t i = 4; i < std::min<uint32_t>(call.argc, 8); ++i)
        context.gpr[reg::t0 + (i - 4)] = call.args[i];
    context.gpr[reg::sp] = interrupt_stack_top;
    context.gpr[reg::ra] = interrupt_return_address;
    context.pc = call.handler;
    corvane::set_runtime_thread_identity(-2, "interrupt");
    if (kernel_hooks().run_as)
        kernel_hooks().run_as("interrupt");
    return true;
}

void Kernel::interrupt_return_stub(corvane::AllegrexContext& context) {
    // Read first, because starting the next interrupt overwrites the context.
    const uint32_t result = context.gpr[reg::v0];
    in_interrupt = false;
    if (interrupt_completion) {
        // Moved to a local and cleared before the call, so the member is free again while the
        // completion runs.
        std::function<void(uint32_t)> completion = std::move(interrupt_completion);
        interrupt_completion = nullptr;
        completion(result);
    }
    // The displaced thread waits until the queue is empty.
    if (interrupts_enabled && begin_pending_interrupt(context))
        return;

    // No thread is resumed if the interrupt came from idle or the current thread no longer exists;
    // both cases end in schedule.
    Thread* self = interrupt_from_idle ? nullptr : find_thread(current_thread);
    if (self != nullptr) {
        context = interrupted_context;
        corvane::set_runtime_thread_identity(self->id, self->name);
        if (kernel_hooks().run_as)
            kernel_hooks().run_as(self->name);
        if (dispatch_enabled) {
            Thread* best = best_ready_thread();
            // Lower numbers win: a ready thread at 32 displaces one at 40, while an equal priority
            // lets the interrupted thread go on. The context was restored above, so save_current
            // stores the thread's registers and not the handler's.
            if (best != nullptr && best->priority < self->priority) {
                save_current(context, ThreadStatus::ready);
                switch_to(context, *best);
            }
        }
        return;
    }
    interrupt_from_idle = false;
    current_thread = 0;
    schedule(context);
}

}  // namespace halvard
