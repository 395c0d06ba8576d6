// Counting semaphores of the thread manager. The records are the kernel's; waiters
// queue first come, first served, and a newcomer never overtakes the queue.

#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/sync_errors.h"
#include "kit/hle/sync_helpers.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using sync::arg;
using sync::arg_i32;
using sync::finish;

// The semaphore the call names in a0, or null with v0 set.
Semaphore* named_sema(AllegrexContext& ctx) {
    return sync::found_or_refuse(sync::find_in(kernel().semaphores, arg_i32(ctx, 0)), ctx, sync_error::unknown_sema);
}

// Takes n at once when nobody queues before the caller and the count suffices.
bool take_now(Semaphore& sema, int32_t n) {
    // The queue is checked as well as the count. If one unit is free and the first waiter wants
    // three, a newcomer wanting one must still queue, or small requests could keep the larger one
    // waiting for ever.
    if (!sema.waiters.empty() || sema.count < n)
        return false;
    sema.count -= n;
    return true;
}

void create_sema(Runtime& rt, AllegrexContext& ctx) {
    const int32_t initial = arg_i32(ctx, 2);
    const int32_t max = arg_i32(ctx, 3);
    // Ensures a new semaphore has a maximum of at least 1 and a count from 0 up to that maximum.
    if (max <= 0 || initial < 0 || initial > max) {
        finish(ctx, sync_error::illegal_count);
        return;
    }
    Kernel& k = kernel();
    if (kernel_objects_full(k.semaphores.size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t uid = k.next_uid++;
    Semaphore sema;
    sema.name = read_cstring(rt.memory, arg(ctx, 0), 32);
    sema.attr = arg(ctx, 1);
    sema.count = initial;
    sema.max = max;
    k.semaphores[uid] = std::move(sema);
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_sema(Runtime&, AllegrexContext& ctx) {
    sync::delete_queued(kernel().semaphores, ctx, sync_error::unknown_sema);
}

void signal_sema(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Semaphore* sema = named_sema(ctx);
    if (sema == nullptr)
        return;
    // 32-bit signed arithmetic that wraps as the guest's does.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(sema->count) + arg(ctx, 1));
    // Each waiter is reckoned as taking one unit, whatever it asked for. With a maximum of 1, a
    // count of 0 and two waiters, a signal of 3 leaves 1 and is accepted; a signal of 4 leaves 2
    // and is refused with nothing changed.
    const int32_t after_waiters =
        static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(sema->waiters.size()));
    if (after_waiters > sema->max) {
        finish(ctx, sync_error::sema_overflow);
        return;
    }
    // The count is raised before the release, which needs the new units to serve the waiters.
    // Until then it may stand above the maximum.
    sema->count = sum;
    kernel().release_semaphore_waiters(uid);
    finish(ctx, 0);
}

void wait_sema(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    const int32_t n = arg_i32(ctx, 1);
    Semaphore* sema = named_sema(ctx);
    if (sema == nullptr)
        return;
    // A request above the maximum is refused outright instead of being queued.
    if (n < 1 || n > sema->max) {
        finish(ctx, sync_error::illegal_count);
        return;
    }
    if (take_now(*sema, n)) {
        finish(ctx, 0);
        return;
    }
    // The count is not touched on this path; the wanted number travels in the wait record for
    // whoever ends the wait.
    WaitState wait = sync::queue_wait(WaitType::sema, uid, arg(ctx, 2));
    wait.value = static_cast<uint32_t>(n);
    sync::queue_and_block(ctx, sema->waiters, wait);
}

void wait_sema_cb(Runtime& rt, AllegrexContext& ctx) {
    // Callbacks run before the semaphore is looked up, so wait_sema sees the result if one of them
    // signals or deletes it.
    kernel().deliver_callbacks();
    wait_sema(rt, ctx);
}

void poll_sema(Runtime&, AllegrexContext& ctx) {
    const int32_t n = arg_i32(ctx, 1);
    Semaphore* sema = named_sema(ctx);
    if (sema == nullptr)
        return;
    // Only the lower bound is checked here, unlike in wait_sema: a number the count cannot meet
    // answers sema_zero, even above the maximum.
    if (n <= 0) {
        finish(ctx, sync_error::illegal_count);
        return;
    }
    if (take_now(*sema, n)) {
        finish(ctx, 0);
        return;
    }
    finish(ctx, sync_error::sema_zero);
}

}  // namespace

void register_semaphores(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateSema", create_sema);
    registrar.add(sync::threadman, "sceKernelDeleteSema", delete_sema);
    registrar.add(sync::threadman, "sceKernelSignalSema", signal_sema);
    registrar.add(sync::threadman, "sceKernelWaitSema", wait_sema);
    registrar.add(sync::threadman, "sceKernelWaitSemaCB", wait_sema_cb);
    registrar.add(sync::threadman, "sceKernelPollSema", poll_sema);
}

}  // namespace halvard
