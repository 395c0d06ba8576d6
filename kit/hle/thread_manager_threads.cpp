// Thread functions of the thread manager: creating, starting, ending and deleting
// threads, priorities and attributes, sleeping and waking, delays, suspension,
// waiting for a thread's end, callback checks, dispatch suspension and the
// thread information record.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "kit/hle/hle_errors.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
using corvane::AllegrexContext;
using corvane::Runtime;

// Turns guest thread calls into operations on the kernel's Thread records. A handler takes uids
// and values from the argument registers, refuses what the thread's state does not allow, and
// answers through finish, unless the caller exits or blocks. Three parts of a record tie the calls
// together: its status, a separate suspended flag, and a count of wakeups that came while the
// thread was not asleep, which later sleeps use up. Records are looked up again by uid in each
// call and each poll, because a thread may be deleted in between.
constexpr const char* threadman = "ThreadManForUser";
// Bytes in the full record; thread_info fills fields up to offset 83 and leaves the rest zero.
constexpr uint32_t thread_info_size = 104;

int32_t uid_arg(const AllegrexContext& ctx, unsigned r) { return static_cast<int32_t>(ctx.gpr[r]); }
// Two overloads, so that unsigned error codes and signed kernel results both pass without a cast
// at the call; the bits reach v0 unchanged.
void finish(AllegrexContext& ctx, uint32_t value) { kernel().finish(ctx, value); }
void finish(AllegrexContext& ctx, int32_t value) { kernel().finish(ctx, static_cast<uint32_t>(value)); }

// Null when no thread is running or its record is gone, so callers test the result.
Thread* current() {
    Kernel& k = kernel();
    return k.current_thread != 0 ? k.find_thread(k.current_thread) : nullptr;
}

void trace(const char* what, const Thread& thread) {
    // The test comes first so that the string is not built while tracing is off.
    if (trace_sync())
        log_sync(std::string(what) + " " + std::to_string(thread.id) + " " + thread.name);
}

// The status bits of the information record.
uint32_t status_bits(const Thread& thread) {
    uint32_t bits = 0;
    // The caller counts as running whatever its stored status says.
    if (thread.id == kernel().current_thread) {
        bits = 1;
    } else {
        switch (thread.status) {
        case ThreadStatus::dormant: bits = 16; break;
        case ThreadStatus::ready: bits = 2; break;
        case ThreadStatus::running: bits = 1; break;
        case ThreadStatus::waiting: bits = 4; break;
        case ThreadStatus::dead: bits = 32; break;
        }
    }
    // Suspension is an extra bit beside the status: a thread that is waiting and suspended reports
    // 4 | 8 = 12.
    return thread.suspended ? bits | 8 : bits;
}

// The PSP's wait type numbers, which differ from the kernel's own.
uint32_t record_wait_type(uint32_t type) {
    // A type without a number here reports 0, the same value the record holds for a thread that is
    // not waiting.
    switch (type) {
    case WaitType::delay: return 2;
    case WaitType::sleep: return 1;
    case WaitType::sema: return 3;
    case WaitType::eventflag: return 4;
    case WaitType::mutex: return 12;
    case WaitType::mailbox: return 5;
    case WaitType::thread_end: return 9;
    default: return 0;
    }
}

// Builds the record in host memory, zero-filled, so that refer_thread_status can copy out as much
// of it as the guest has room for.
std::array<uint8_t, thread_info_size> thread_info(const Thread& thread, uint32_t size) {
    std::array<uint8_t, thread_info_size> record{};
    // Writes the low byte first, whatever the host's own byte order: 0x08804000 becomes 00 40 80
    // 08. The offset must leave four bytes inside the array.
    auto put = [&record](uint32_t offset, uint32_t value) {
        for (unsigned i = 0; i < 4; ++i)
            record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // The guest's own size is echoed, even where it differs from the 104 bytes built here.
    put(0, size);
    // The name field covers offsets 4 to 35. At most 31 characters are copied, so byte 35 stays
    // zero and ends the string even for a longer name.
    const size_t name_length = std::min<size_t>(thread.name.size(), 31);
    std::copy_n(thread.name.begin(), name_length, record.begin() + 4);
    // Wait type and object are reported only during a wait; otherwise both read 0, so nothing left
    // from an earlier wait can show.
    const bool waiting = thread.status == ThreadStatus::waiting;
    put(36, thread.attributes);
    put(40, status_bits(thread));
    put(44, thread.entry);
    put(48, thread.stack_base);
    put(52, thread.stack_size);
    put(56, thread.gp);
    put(60, thread.initial_priority);
    put(64, thread.priority);
    put(68, waiting ? record_wait_type(thread.wait.type) : 0);
    put(72, waiting ? static_cast<uint32_t>(thread.wait.object) : 0);
    put(76, static_cast<uint32_t>(thread.wakeup_count));
    put(80, static_cast<uint32_t>(thread.exit_status));
    return record;
}

// The creator's gp goes along with the arguments, since MIPS code reaches its small globals
// through that register and the new thread needs a value before its first instruction.
void create_thread(Runtime& rt, AllegrexContext& ctx) {
    const std::string name = read_cstring(rt.memory, ctx.gpr[reg::a0], 32);
    finish(ctx, kernel().create_thread(name, ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3],
                                       ctx.gpr[reg::t0], ctx.gpr[reg::gp]));
}

void start_thread(Runtime&, AllegrexContext& ctx) {
    finish(ctx, kernel().start_thread(ctx, uid_arg(ctx, reg::a0), ctx.gpr[reg::a1], ctx.gpr[reg::a2]));
}

// There is no finish here: the calling thread ends, so no result goes back to it. The last
// argument is what separates this call from the deleting form below.
void exit_thread(Runtime&, AllegrexContext& ctx) {
    kernel().exit_current_thread(ctx, uid_arg(ctx, reg::a0), false);
}

void exit_delete_thread(Runtime&, AllegrexContext& ctx) {
    kernel().exit_current_thread(ctx, uid_arg(ctx, reg::a0), true);
}

void delete_thread(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = uid_arg(ctx, reg::a0);
    // The caller is running and so cannot be dormant; it is refused here, before the kernel's own
    // delete is asked.
    if (uid == kernel().current_thread) {
        finish(ctx, kernel_error::thread_not_dormant);
        return;
    }
    finish(ctx, kernel().delete_thread(uid));
}

// Unlike the exit calls, this names its target by uid and hands the kernel's result back to the
// caller.
void terminate_thread(Runtime&, AllegrexContext& ctx) {
    finish(ctx, kernel().terminate_thread(ctx, uid_arg(ctx, reg::a0), false));
}

void terminate_delete_thread(Runtime&, AllegrexContext& ctx) {
    finish(ctx, kernel().terminate_thread(ctx, uid_arg(ctx, reg::a0), true));
}

void get_thread_id(Runtime&, AllegrexContext& ctx) { finish(ctx, kernel().current_thread); }

void get_thread_current_priority(Runtime&, AllegrexContext& ctx) {
    // With no current thread the answer is 0.
    const Thread* self = current();
    finish(ctx, self != nullptr ? self->priority : 0u);
}

void change_thread_priority(Runtime&, AllegrexContext& ctx) {
    finish(ctx, kernel().change_priority(ctx, uid_arg(ctx, reg::a0), ctx.gpr[reg::a1]));
}

void change_current_thread_attr(Runtime&, AllegrexContext& ctx) {
    // Bits in a0 are cleared first, then bits in a1 are set, so a bit named in both ends up set.
    // With attributes 0x0F, a0 = 0x03 and a1 = 0x01 the result is 0x0C | 0x01 = 0x0D.
    if (Thread* self = current())
        self->attributes = (self->attributes & ~ctx.gpr[reg::a0]) | ctx.gpr[reg::a1];
    finish(ctx, 0u);
}

void get_thread_exit_status(Runtime&, AllegrexContext& ctx) {
    // Only a dormant thread yields its exit status; every other state, dead included, answers
    // thread_not_dormant.
    const Thread* thread = kernel().find_thread(uid_arg(ctx, reg::a0));
    if (thread == nullptr)
        finish(ctx, kernel_error::unknown_thread);
    else if (thread->status != ThreadStatus::dormant)
        finish(ctx, kernel_error::thread_not_dormant);
    else
        finish(ctx, thread->exit_status);
}

// One handler under both names: the CB form delivers no callbacks.
void wait_thread_end(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = uid_arg(ctx, reg::a0);
    if (k.find_thread(uid) == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    // A thread waiting for its own end would never get there, so this is refused before the wait
    // begins.
    if (uid == k.current_thread) {
        finish(ctx, kernel_error::illegal_thread);
        return;
    }
    // The poll captures the uid, not the Thread pointer, because the thread may be deleted during
    // the wait and the pointer would then dangle.
    k.wait_host_guest_timeout(
        ctx, ctx.gpr[reg::a1],
        [uid](bool timed_out) -> std::optional<uint32_t> {
            const Thread* thread = kernel().find_thread(uid);
            // A deleted thread has no exit status left to read, so its waiter gets 0.
            if (thread == nullptr)
                return 0u;
            // The end is tested before the timeout: if the thread has ended by the poll that
            // reports the timeout, the waiter still gets the exit status.
            if (thread->status == ThreadStatus::dormant || thread->status == ThreadStatus::dead)
                return static_cast<uint32_t>(thread->exit_status);
            // An empty answer keeps the caller waiting.
            if (!timed_out)
                return std::nullopt;
            return kernel_error::wait_timeout;
        },
        false);
}

// Uses up one counted wakeup before it blocks. After two early wakeups the count is 2, so two
// sleeps return 0 at once and the third one blocks.
void sleep_current(AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (Thread* self = current(); self != nullptr && self->wakeup_count > 0) {
        --self->wakeup_count;
        k.finish(ctx, 0);
        return;
    }
    // The sleep type is what wakeup_thread looks for; with another type its wakeups would be
    // counted and this thread would stay blocked.
    WaitState wait;
    wait.type = WaitType::sleep;
    k.block(ctx, wait, 0);
}

void sleep_thread(Runtime&, AllegrexContext& ctx) { sleep_current(ctx); }

// Callbacks are delivered once, before the sleep; what follows is the same sleep as in the plain
// form.
void sleep_thread_cb(Runtime&, AllegrexContext& ctx) {
    kernel().deliver_callbacks();
    sleep_current(ctx);
}

void release_wait_thread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    Thread* thread = k.find_thread(uid_arg(ctx, reg::a0));
    if (thread == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    // A thread that is ready, running or dormant has no wait to end, so it is refused and its
    // record stays as it was.
    if (thread->status != ThreadStatus::waiting) {
        finish(ctx, hle_error::not_waiting);
        return;
    }
    trace("ReleaseWaitThread", *thread);
    // The released thread gets release_wait as the result of its interrupted call, while the
    // caller gets 0. The kind of wait does not matter here.
    k.wake(*thread, kernel_error::release_wait);
    finish(ctx, 0u);
}

void wakeup_thread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    Thread* thread = k.find_thread(uid_arg(ctx, reg::a0));
    if (thread == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    trace("WakeupThread", *thread);
    // Only a sleeping thread is woken. One that waits for something else, such as a semaphore,
    // keeps its wait and has the wakeup counted for its next sleep.
    if (thread->status == ThreadStatus::waiting && thread->wait.type == WaitType::sleep)
        k.wake(*thread, 0);
    else
        ++thread->wakeup_count;
    finish(ctx, 0u);
}

void delay_thread(Runtime&, AllegrexContext& ctx) { kernel().delay_current(ctx, ctx.gpr[reg::a0], 0); }

// Callbacks come first, so the delay is requested after their delivery and a0 is passed on in
// full.
void delay_thread_cb(Runtime&, AllegrexContext& ctx) {
    kernel().deliver_callbacks();
    kernel().delay_current(ctx, ctx.gpr[reg::a0], 0);
}

void suspend_thread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = uid_arg(ctx, reg::a0);
    // Here 0 does not stand for the caller, as it does in refer_thread_status; both 0 and the
    // caller's own uid are refused.
    if (uid == 0 || uid == k.current_thread) {
        finish(ctx, kernel_error::illegal_thread);
        return;
    }
    Thread* thread = k.find_thread(uid);
    if (thread == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    // A thread that has not started or has already ended has nothing to suspend.
    if (thread->status == ThreadStatus::dormant || thread->status == ThreadStatus::dead) {
        finish(ctx, kernel_error::thread_dormant);
        return;
    }
    if (thread->suspended) {
        finish(ctx, hle_error::thread_suspended);
        return;
    }
    // The status is left alone, so a suspended waiter still counts as waiting, and its wait can
    // still be found and ended.
    thread->suspended = true;
    trace("SuspendThread", *thread);
    finish(ctx, 0u);
}

// Clears the one flag that suspend_thread sets. As a second suspend is refused rather than
// counted, one resume is enough.
void resume_thread(Runtime&, AllegrexContext& ctx) {
    Thread* thread = kernel().find_thread(uid_arg(ctx, reg::a0));
    if (thread == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    if (!thread->suspended) {
        finish(ctx, hle_error::thread_not_suspended);
        return;
    }
    thread->suspended = false;
    trace("ResumeThread", *thread);
    finish(ctx, 0u);
}

void refer_thread_status(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    int32_t uid = uid_arg(ctx, reg::a0);
    // A uid of 0 asks about the caller.
    if (uid == 0)
        uid = k.current_thread;
    const Thread* thread = k.find_thread(uid);
    if (thread == nullptr) {
        finish(ctx, kernel_error::unknown_thread);
        return;
    }
    const uint32_t address = ctx.gpr[reg::a1];
    // The guest puts its buffer size in the record's first word, which must be read before the
    // copy overwrites it. A null address gives size 0, so nothing is written and the call still
    // answers 0.
    const uint32_t size = address != 0 ? rt.memory.load32(address) : 0;
    const auto record = thread_info(*thread, size);
    // The smaller size wins: a size of 56 writes offsets 0 to 55 and stops before gp, while a size
    // of 200 writes 104 bytes.
    const uint32_t count = std::min(size, thread_info_size);
    for (uint32_t i = 0; i < count; ++i)
        rt.memory.store8(address + i, record[i]);
    finish(ctx, 0u);
}

// The answer tells whether delivery took place, as 1 or 0, and is not a count.
void check_callback(Runtime&, AllegrexContext& ctx) { finish(ctx, kernel().deliver_callbacks() ? 1u : 0u); }

void suspend_dispatch_thread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // The old state is the caller's token for the resume call. In nested use the outer suspend
    // gets 1 and the inner one 0; handing 0 back keeps dispatch off, and handing 1 back turns it
    // on.
    const bool was_enabled = k.dispatch_enabled;
    k.dispatch_enabled = false;
    finish(ctx, was_enabled ? 1u : 0u);
}

// A plain flag, not a counter: one resume undoes any number of suspends.
void resume_dispatch_thread(Runtime&, AllegrexContext& ctx) {
    kernel().dispatch_enabled = ctx.gpr[reg::a0] != 0;
    finish(ctx, 0u);
}

}  // namespace

// The thread id call is bound under two modules, so a guest that imports it from either reaches
// the same handler.
void register_threads(HleRegistrar& registrar) {
    registrar.add(threadman, "sceKernelCreateThread", create_thread);
    registrar.add(threadman, "sceKernelStartThread", start_thread);
    registrar.add(threadman, "sceKernelExitThread", exit_thread);
    registrar.add(threadman, "sceKernelExitDeleteThread", exit_delete_thread);
    registrar.add(threadman, "sceKernelDeleteThread", delete_thread);
    registrar.add(threadman, "sceKernelTerminateThread", terminate_thread);
    registrar.add(threadman, "sceKernelTerminateDeleteThread", terminate_delete_thread);
    registrar.add(threadman, "sceKernelGetThreadId", get_thread_id);
    registrar.add("Kernel_Library", "sceKernelGetThreadId", get_thread_id);
    registrar.add(threadman, "sceKernelGetThreadCurrentPriority", get_thread_current_priority);
    registrar.add(threadman, "sceKernelChangeThreadPriority", change_thread_priority);
    registrar.add(threadman, "sceKernelChangeCurrentThreadAttr", change_current_thread_attr);
    registrar.add(threadman, "sceKernelGetThreadExitStatus", get_thread_exit_status);
    registrar.add(threadman, "sceKernelWaitThreadEnd", wait_thread_end);
    registrar.add(threadman, "sceKernelWaitThreadEndCB", wait_thread_end);
    registrar.add(threadman, "sceKernelSleepThread", sleep_thread);
    registrar.add(threadman, "sceKernelSleepThreadCB", sleep_thread_cb);
    registrar.add(threadman, "sceKernelReleaseWaitThread", release_wait_thread);
    registrar.add(threadman, "sceKernelWakeupThread", wakeup_thread);
    registrar.add(threadman, "sceKernelDelayThread", delay_thread);
    registrar.add(threadman, "sceKernelSuspendThread", suspend_thread);
    registrar.add(threadman, "sceKernelResumeThread", resume_thread);
    registrar.add(threadman, "sceKernelReferThreadStatus", refer_thread_status);
    registrar.add(threadman, "sceKernelCheckCallback", check_callback);
    registrar.add(threadman, "sceKernelDelayThreadCB", delay_thread_cb);
    registrar.add(threadman, "sceKernelSuspendDispatchThread", suspend_dispatch_thread);
    registrar.add(threadman, "sceKernelResumeDispatchThread", resume_dispatch_thread);
}

}  // namespace halvard
