// scePower: power callbacks and clock speeds; sceSuspendForUser's power locks.

#include "kit/io/power.h"

#include "kit/hle/hle_registrar.h"
#include "kit/io/system_registrars.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

// The power state a registered callback hears once, at registration.
constexpr uint32_t power_callback_state = 0x00001084;

// Reads only the callback id, from a1; the slot in a0 is ignored, so no slot table is kept. The
// callback is notified before the call finishes with 0.
void scePowerRegisterCallback(Runtime&, AllegrexContext& ctx) {
    kernel().notify_callback(static_cast<int32_t>(ctx.gpr[reg::a1]), power_callback_state);
    kernel().finish(ctx, 0);
}

// Serves three registered names. The braces fill the record in the order its fields are declared,
// pll, cpu, bus, so reordering the struct would silently swap the values. A call with 333, 333,
// 166 makes the getters answer pll 333, cpu 333 and bus 166.
void set_clock_frequencies(Runtime&, AllegrexContext& ctx) {
    clock_frequencies() = ClockFrequencies{ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2]};
    kernel().finish(ctx, 0);
}

void scePowerGetCpuClockFrequencyInt(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, clock_frequencies().cpu); }

void scePowerGetBusClockFrequencyInt(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, clock_frequencies().bus); }

void scePowerGetPllClockFrequencyInt(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, clock_frequencies().pll); }

void scePowerGetPllClockFrequencyFloat(Runtime&, AllegrexContext& ctx) {
    // A float result goes back in floating-point register 0, so 222 is returned as 222.0 there,
    // while finish only completes the call with an integer 0.
    ctx.fpr[0] = static_cast<float>(clock_frequencies().pll);
    kernel().finish(ctx, 0);
}

}  // namespace

// The record is built with its defaults on the first call and handed out by reference, so what
// set_clock_frequencies assigns is what the later getters read.
ClockFrequencies& clock_frequencies() {
    static ClockFrequencies frequencies;
    return frequencies;
}

// Assigns over the existing record, so references already taken stay valid and see the defaults.
void reset_clock_frequencies_for_tests() { clock_frequencies() = ClockFrequencies{}; }

void register_power(HleRegistrar& r) {
    const char* power = "scePower";
    r.add(power, "scePowerRegisterCallback", scePowerRegisterCallback);
    r.add(power, "scePowerUnregisterCallback", answer_zero_system);
    r.add(power, "scePowerSetClockFrequency630", set_clock_frequencies);
    r.add(power, "scePowerSetClockFrequency", set_clock_frequencies);
    r.add(power, "scePower_EBD177D6", set_clock_frequencies);
    r.add(power, "scePowerGetCpuClockFrequencyInt", scePowerGetCpuClockFrequencyInt);
    r.add(power, "scePowerGetBusClockFrequencyInt", scePowerGetBusClockFrequencyInt);
    r.add(power, "scePowerGetPllClockFrequencyInt", scePowerGetPllClockFrequencyInt);
    r.add(power, "scePowerGetPllClockFrequencyFloat", scePowerGetPllClockFrequencyFloat);
    r.add(power, "scePowerCheckWlanCoexistenceClock", answer_zero_system);
}

void register_power_locks(HleRegistrar& r) {
    r.add("sceSuspendForUser", "sceKernelPowerLock", answer_zero_system);
    r.add("sceSuspendForUser", "sceKernelPowerUnlock", answer_zero_system);
}

}  // namespace halvard
