// Callback and virtual-timer functions of the thread manager; the kernel delivers
// callbacks and fires the timers.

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

constexpr const char* threadman = "ThreadManForUser";

void create_callback(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // The limit is tested before a uid is drawn, so a refused creation uses none up.
    if (kernel_objects_full(k.callbacks.size())) {
        k.finish(ctx, kernel_error::no_memory);
        return;
    }
    Callback callback;
    callback.name = read_cstring(rt.memory, ctx.gpr[reg::a0], 32);
    callback.handler = ctx.gpr[reg::a1];
    callback.common = ctx.gpr[reg::a2];
    // The owner is the thread making this call; the guest does not name one in an argument.
    callback.owner = k.current_thread;
    // Callbacks and virtual timers draw from the same counter, so a callback and a timer created
    // here do not get the same uid in turn.
    const int32_t uid = k.next_uid++;
    k.callbacks[uid] = std::move(callback);
    k.finish(ctx, static_cast<uint32_t>(uid));
}

void delete_callback(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // erase() answers how many records went, so an unknown uid and a second delete of the same one
    // both end in unknown_callback.
    const bool erased = k.callbacks.erase(static_cast<int32_t>(ctx.gpr[reg::a0])) != 0;
    k.finish(ctx, erased ? 0 : hle_error::unknown_callback);
}

void create_vtimer(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (kernel_objects_full(k.vtimers.size())) {
        k.finish(ctx, kernel_error::no_memory);
        return;
    }
    // Only the name is filled in; the schedule and handler come from set_vtimer_handler_wide, and
    // the timer runs only after start_vtimer.
    VTimer timer;
    timer.name = read_cstring(rt.memory, ctx.gpr[reg::a0], 32);
    const int32_t uid = k.next_uid++;
    k.vtimers[uid] = std::move(timer);
    k.finish(ctx, static_cast<uint32_t>(uid));
}

void start_vtimer(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const auto it = k.vtimers.find(static_cast<int32_t>(ctx.gpr[reg::a0]));
    if (it == k.vtimers.end()) {
        k.finish(ctx, hle_error::unknown_vtimer);
        return;
    }
    // A timer that already runs answers 1 and keeps its base, so a second start does not move the
    // moment it counts from.
    if (it->second.active) {
        k.finish(ctx, 1);
        return;
    }
    it->second.active = true;
    it->second.base = k.now_us;
    k.finish(ctx, 0);
}

// a1 is not read: the 64-bit schedule takes the aligned pair a2 (low), a3 (high).
void set_vtimer_handler_wide(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const auto it = k.vtimers.find(static_cast<int32_t>(ctx.gpr[reg::a0]));
    if (it == k.vtimers.end()) {
        k.finish(ctx, hle_error::unknown_vtimer);
        return;
    }
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // With a3 = 1 and a2 = 0x10 the schedule is 0x100000010.
    it->second.schedule = (uint64_t{ctx.gpr[reg::a3]} << 32) | ctx.gpr[reg::a2];
    // The schedule ends in a3, so the handler and its common value follow in the next argument
    // registers, t0 and t1.
    it->second.handler = ctx.gpr[reg::t0];
    it->second.common = ctx.gpr[reg::t1];
    k.finish(ctx, 0);
}

}  // namespace

void register_callbacks_and_timers(HleRegistrar& registrar) {
    registrar.add(threadman, "sceKernelCreateCallback", create_callback);
    registrar.add(threadman, "sceKernelDeleteCallback", delete_callback);
    registrar.add(threadman, "sceKernelCreateVTimer", create_vtimer);
    registrar.add(threadman, "sceKernelStartVTimer", start_vtimer);
    registrar.add(threadman, "sceKernelSetVTimerHandlerWide", set_vtimer_handler_wide);
}

}  // namespace halvard
