// Time functions of the thread manager: the kernel's virtual clock and the
// conversions of system-clock values to seconds and microseconds.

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

// Splits a microsecond count into whole seconds and the remainder: a clock of 2500000 stores 2 and
// 500000. A zero address skips that half, so a guest can ask for just one of them.
void split_clock(corvane::GuestMemory& memory, uint64_t clock, uint32_t seconds_address,
                 uint32_t microseconds_address) {
    if (seconds_address != 0)
        memory.store32(seconds_address, static_cast<uint32_t>(clock / 1000000));
    if (microseconds_address != 0)
        memory.store32(microseconds_address, static_cast<uint32_t>(clock % 1000000));
}

void get_system_time(Runtime& rt, AllegrexContext& ctx) {
    // The full 64-bit time goes to the guest address in a0, while the call itself returns 0.
    store64(rt.memory, ctx.gpr[reg::a0], kernel().now_us);
    kernel().finish(ctx, 0);
}

void get_system_time_wide(Runtime&, AllegrexContext& ctx) { kernel().finish64(ctx, kernel().now_us); }

// Keeps the low 32 bits of the microsecond clock, so the result wraps to 0 after 4294967296 us,
// about 71.6 minutes.
void get_system_time_low(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, static_cast<uint32_t>(kernel().now_us));
}

void sys_clock_to_usec(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t record = ctx.gpr[reg::a0];
    // The guest record holds the low word first and the high word four bytes later.
    const uint32_t low = rt.memory.load32(record);
    const uint32_t high = rt.memory.load32(record + 4);
    split_clock(rt.memory, (uint64_t{high} << 32) | low, ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
    kernel().finish(ctx, 0);
}

// One clock tick is one microsecond, so the value passes through unchanged, widened to 64 bits
// with a zero high half.
void usec_to_sys_clock_wide(Runtime&, AllegrexContext& ctx) { kernel().finish64(ctx, ctx.gpr[reg::a0]); }

void sys_clock_to_usec_wide(Runtime& rt, AllegrexContext& ctx) {
    // The clock arrives by value here, low half in a0 and high half in a1, which moves the two
    // output addresses to a2 and a3.
    const uint64_t clock = (uint64_t{ctx.gpr[reg::a1]} << 32) | ctx.gpr[reg::a0];
    split_clock(rt.memory, clock, ctx.gpr[reg::a2], ctx.gpr[reg::a3]);
    kernel().finish(ctx, 0);
}

}  // namespace

void register_time(HleRegistrar& registrar) {
    registrar.add(threadman, "sceKernelGetSystemTime", get_system_time);
    registrar.add(threadman, "sceKernelGetSystemTimeWide", get_system_time_wide);
    registrar.add(threadman, "sceKernelGetSystemTimeLow", get_system_time_low);
    registrar.add(threadman, "sceKernelSysClock2USec", sys_clock_to_usec);
    registrar.add(threadman, "sceKernelUSec2SysClockWide", usec_to_sys_clock_wide);
    registrar.add(threadman, "sceKernelSysClock2USecWide", sys_clock_to_usec_wide);
}

}  // namespace halvard
