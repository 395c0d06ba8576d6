// Which guest thread runs: at HLE returns, when a thread waits or ends, at starvation checks.

#include <algorithm>
#include <string>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_hooks.h"
#include "kit/kernel/kernel_switches.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
using corvane::hex32;

// Decides which guest thread owns the live register context and copies registers between that
// context and the thread records. finish acts when a call returns to guest code, on_starvation
// acts in the middle of guest code, and schedule acts when no thread is current. These three let
// pending interrupts in first and only then ask best_ready_thread for a successor. The outgoing
// thread has to be saved before switch_to, which overwrites the context. With nothing ready,
// schedule jumps the virtual clock from event to event and runs the timer pass until a thread or
// an interrupt can run.
constexpr uint64_t starvation_step_us = 1000;
constexpr int64_t busy_threshold_ns = 100'000'000;
constexpr uint64_t busy_charge_limit_us = 250'000;
// Compared with idle_vblanks, which process_timers raises only while no thread is current and
// switch_to resets.
constexpr uint64_t deadlock_idle_vblanks = 18000;
constexpr uint64_t host_poll_interval_us = 1000;

}  // namespace

// A lower number is more urgent, and equals go by age in the ready state. With priority 32 at
// sequence 7, 32 at sequence 5 and 40 at sequence 1, the second wins. The running thread is no
// candidate because its status is not ready; null means nobody can take over.
Thread* Kernel::best_ready_thread() {
    Thread* best = nullptr;
    for (auto& [uid, thread] : threads) {
        if (thread->status != ThreadStatus::ready || thread->suspended)
            continue;
        if (best == nullptr || thread->priority < best->priority ||
            (thread->priority == best->priority && thread->ready_sequence < best->ready_sequence))
            best = thread.get();
    }
    return best;
}

// Resetting the wait also drops its deadline, poll and cancel, so callers must have read or run
// what they need from it. The fresh sequence number places the thread behind its ready equals.
void Kernel::make_ready(Thread& thread) {
    thread.status = ThreadStatus::ready;
    thread.wait = WaitState{};
    thread.ready_sequence = ready_counter++;
}

// Copies the context as it stands, so pc must already be the point where the thread should resume.
void Kernel::save_current(const corvane::AllegrexContext& context, ThreadStatus status) {
    Thread* self = find_thread(current_thread);
    if (self == nullptr)
        return;
    self->context = context;
    if (status == ThreadStatus::ready)
        make_ready(*self);
    else
        self->status = status;
}

// Overwrites the whole live context; registers of the outgoing thread that were not saved before
// this are lost.
void Kernel::switch_to(corvane::AllegrexContext& context, Thread& thread) {
    thread.status = ThreadStatus::running;
    current_thread = thread.id;
    context = thread.context;
    corvane::set_runtime_thread_identity(thread.id, thread.name);
    if (kernel_hooks().run_as)
        kernel_hooks().run_as(thread.name);
    idle_vblanks = 0;
}

// The result goes into v0 before anything else, so it is part of whichever copy survives: the live
// context, interrupted_context or the thread record.
void Kernel::finish(corvane::AllegrexContext& context, uint32_t value) {
    context.gpr[reg::v0] = value;
    if (in_interrupt || current_thread == 0)
        return;
    // Comes before the checks below because its timer pass can queue interrupts and make threads
    // ready.
    charge_busy_time();
    if (interrupts_enabled && !pending_interrupts.empty()) {
        // The thread resumes after its call once the interrupt queue is empty.
        interrupted_context = context;
        interrupted_context.pc = context.gpr[reg::ra];
        interrupt_from_idle = false;
        begin_pending_interrupt(context);
        return;
    }
    if (!dispatch_enabled)
        return;
    Thread* self = find_thread(current_thread);
    Thread* best = best_ready_thread();
    // Only a strictly more urgent thread preempts here: a caller at 32 yields to 31 but keeps
    // running against another 32.
    if (self == nullptr || best == nullptr || best->priority >= self->priority)
        return;
    // The call is complete, so the saved thread has to resume at its return address; this must
    // precede the copy in save_current.
    context.pc = context.gpr[reg::ra];
    save_current(context, ThreadStatus::ready);
    switch_to(context, *best);
}

// The high half is stored first because finish may save this context and load another thread's; a
// later write to v1 would hit the wrong thread.
void Kernel::finish64(corvane::AllegrexContext& context, uint64_t value) {
    context.gpr[reg::v1] = static_cast<uint32_t>(value >> 32);
    finish(context, static_cast<uint32_t>(value));
}

// Callers must have saved or given up the outgoing thread. On return the context holds an
// interrupt call or the chosen thread, unless the runtime was stopped.
void Kernel::schedule(corvane::AllegrexContext& context) {
    if (schedule_hook)
        schedule_hook(context);
    if (kernel_hooks().run_as)
        kernel_hooks().run_as("idle");
    if (runtime != nullptr && runtime->stopped())
        return;
    for (;;) {
        // Runs first in each turn so that due deadlines and vblanks have become ready threads and
        // queued interrupts before either is looked for.
        process_timers();
        if (interrupts_enabled && !pending_interrupts.empty()) {
            interrupt_from_idle = true;
            if (begin_pending_interrupt(context))
                return;
        }
        if (Thread* best = best_ready_thread()) {
            switch_to(context, *best);
            return;
        }
        // Jumps straight to the next event instead of stepping: at 5000 with a deadline at 9000
        // and a vblank at 12000, the clock goes to 9000.
        const uint64_t next = next_event_us().value_or(now_us + starvation_step_us);
        if (idle_vblanks > deadlock_idle_vblanks)
            break;
        advance_clock(next);
        if (heartbeat_hook)
            heartbeat_hook();
        // Asked again in each turn, since this loop may go round for long without reaching guest
        // code.
        if (runtime != nullptr && runtime->stopped())
            return;
    }

    std::string text = "PSP scheduler deadlock: no runnable thread";
    for (const auto& [uid, thread] : threads) {
        text += "\n  uid=" + std::to_string(uid) + " name=" + thread->name +
                " status=" + thread_status_name(thread->status);
        if (thread->status == ThreadStatus::waiting)
            text += std::string(" wait=") + wait_type_name(thread->wait.type) +
                    " object=" + std::to_string(thread->wait.object) + " resume=" + hex32(thread->context.pc);
    }
    corvane::set_runtime_thread_identity(-3, "idle");
    context.pc = idle_address;
    if (runtime != nullptr)
        runtime->stop(text);
}

// Adds 1000 us of virtual time per call, so guest code that loops without waiting still sees
// deadlines and vblanks arrive. The thread is stopped in mid-code, so its context is kept with pc
// unchanged, not moved to ra as in finish.
void Kernel::on_starvation(corvane::AllegrexContext& context) {
    if (in_interrupt || current_thread == 0)
        return;
    advance_clock(now_us + starvation_step_us);
    process_timers();
    if (interrupts_enabled && !pending_interrupts.empty()) {
        interrupted_context = context;
        interrupt_from_idle = false;
        begin_pending_interrupt(context);
        return;
    }
    if (!dispatch_enabled)
        return;
    Thread* self = find_thread(current_thread);
    Thread* best = best_ready_thread();
    if (self == nullptr || best == nullptr || best->priority > self->priority)
        return;
    // Equal priorities take turns here, unlike at an HLE return.
    save_current(context, ThreadStatus::ready);
    switch_to(context, *best);
}

// Turns host time spent by one thread without blocking into virtual time. A different thread or a
// changed block_count restarts the measurement; below 100 ms the start is kept, so short stretches
// add up.
void Kernel::charge_busy_time() {
    if (kernel_switches::no_busy_clock() || in_interrupt || current_thread == 0)
        return;
    const int64_t t = host_now_ns();
    if (busy_thread == current_thread && busy_block_count == block_count) {
        const int64_t elapsed = t - busy_since;
        if (elapsed < busy_threshold_ns)
            return;
        // An elapsed 120 ms adds 120000 us, while 400 ms adds only the limit of 250000 us.
        advance_clock(now_us + std::min<uint64_t>(static_cast<uint64_t>(elapsed) / 1000, busy_charge_limit_us));
        busy_since = t;
        process_timers();
        return;
    }
    busy_thread = current_thread;
    busy_block_count = block_count;
    busy_since = t;
}

// Starts from the next vblank, so the result is never empty and never later than that vblank.
std::optional<uint64_t> Kernel::next_event_us() const {
    uint64_t next = next_vblank_us;
    for (const auto& [uid, thread] : threads) {
        if (thread->status != ThreadStatus::waiting)
            continue;
        if (thread->wait.deadline)
            next = std::min(next, *thread->wait.deadline);
        // A host condition has no known time, so it caps the jump at 1000 us, after which it is
        // polled again.
        if (thread->wait.type == WaitType::host)
            next = std::min(next, now_us + host_poll_interval_us);
    }
    for (const auto& [uid, timer] : vtimers) {
        if (!timer.active || timer.handler == 0 || timer.schedule == vtimer_no_schedule)
            continue;
        const uint64_t value = vtimer_value(timer);
        // The counter runs at the rate of now_us, so the gap can be added directly: schedule 5000,
        // value 3000 and now 10000 give 12000.
        if (timer.schedule >= value)
            next = std::min(next, now_us + (timer.schedule - value));
    }
    return next;
}

std::string Kernel::describe_threads() const {
    std::string text = "threads (virtual time " + std::to_string(now_us / 1000) + " ms, vblanks " +
                       std::to_string(vblank_count) + "):";
    for (const auto& [uid, thread] : threads) {
        text += "\n  uid=" + std::to_string(uid) + " " + thread->name + " prio=" + hex32(thread->priority) + " " +
                thread_status_name(thread->status);
        if (thread->status == ThreadStatus::waiting) {
            const WaitState& wait = thread->wait;
            text += std::string(" wait=") + wait_type_name(wait.type) + " object=" + std::to_string(wait.object);
            // The meaning of wait.value depends on the wait type, hence the separate branches. If
            // the object no longer exists, its own details are left out.
            if (wait.type == WaitType::eventflag) {
                text += " bits=" + hex32(wait.value) + " mode=" + hex32(wait.mode);
                auto flag = event_flags.find(wait.object);
                if (flag != event_flags.end())
                    text += " pattern=" + hex32(flag->second.pattern);
            } else if (wait.type == WaitType::sema) {
                text += " want=" + std::to_string(wait.value);
                auto sema = semaphores.find(wait.object);
                if (sema != semaphores.end())
                    text += " count=" + std::to_string(sema->second.count) + " name=" + sema->second.name;
            }
            if (wait.deadline)
                text += " deadline=" + std::to_string(*wait.deadline / 1000) + "ms";
        }
        if (thread->status != ThreadStatus::dormant)
            text += " pc=" + hex32(thread->context.pc);
    }
    return text;
}

}  // namespace halvard
