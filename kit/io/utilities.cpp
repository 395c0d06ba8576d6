// UtilsForUser: cache maintenance (no caches exist; the instruction cache calls let overlay
// corpora notice replaced code) and the C library's time functions over the guest wall clock.

#include "corpus/overlay_support.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/rtc.h"
#include "kit/io/system_registrars.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

// Serves both the whole-cache and the range call. The guest's address and size are not read, so a
// range call rechecks overlays just as the full one does. Both steps run before the call finishes.
void invalidate_instruction_cache(Runtime& rt, AllegrexContext& ctx) {
    forget_unmatched_overlays();
    revalidate_overlays(rt);
    kernel().finish(ctx, 0);
}

void sceKernelLibcTime(Runtime& rt, AllegrexContext& ctx) {
    // Keeps the low 32 bits of the seconds since 1970. The same value is stored and answered, and
    // a null pointer only skips the store.
    const uint32_t seconds = static_cast<uint32_t>(rtc::guest_wall_clock_us() / rtc::ticks_per_second);
    const uint32_t out = ctx.gpr[reg::a0];
    if (out != 0 && !rt.memory.contains(out, 4)) {
        // The PSP stores nothing and answers 0 for a pointer it cannot write.
        kernel().finish(ctx, 0);
        return;
    }
    if (out != 0)
        rt.memory.store32(out, seconds);
    kernel().finish(ctx, seconds);
}

void sceKernelLibcGettimeofday(Runtime& rt, AllegrexContext& ctx) {
    // One reading supplies both fields, so they describe the same instant: 1,500,000 microseconds
    // become 1 second and 500,000. Either pointer may be null, and its part is then skipped.
    const uint64_t t = rtc::guest_wall_clock_us();
    if (const uint32_t tv = ctx.gpr[reg::a0]; tv != 0) {
        rt.memory.store32(tv, static_cast<uint32_t>(t / rtc::ticks_per_second));
        rt.memory.store32(tv + 4, static_cast<uint32_t>(t % rtc::ticks_per_second));
    }
    // No time-zone offset and no daylight saving.
    if (const uint32_t tz = ctx.gpr[reg::a1]; tz != 0) {
        rt.memory.store32(tz, 0);
        rt.memory.store32(tz + 4, 0);
    }
    kernel().finish(ctx, 0);
}

void sceKernelLibcClock(Runtime&, AllegrexContext& ctx) {
    // Virtual time only, without the wall-clock base. The cast keeps 32 bits, so the count returns
    // to 0 after 4,294,967,296 microseconds, about 71.6 minutes.
    kernel().finish(ctx, static_cast<uint32_t>(kernel().now_us));
}

}  // namespace

// Outside the unnamed namespace because the power, process and system parameter registrars bind it
// too.
void answer_zero_system(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, 0); }

void register_utils(HleRegistrar& r) {
    const char* utils = "UtilsForUser";
    r.add(utils, "sceKernelDcacheWritebackAll", answer_zero_system);
    r.add(utils, "sceKernelDcacheWritebackInvalidateAll", answer_zero_system);
    r.add(utils, "sceKernelDcacheInvalidateRange", answer_zero_system);
    r.add(utils, "sceKernelDcacheWritebackRange", answer_zero_system);
    r.add(utils, "sceKernelDcacheWritebackInvalidateRange", answer_zero_system);
    r.add(utils, "sceKernelSetGPO", answer_zero_system);
    // Unlike the data cache calls above, these need a real handler: they are how overlay matching
    // learns that the guest has replaced code.
    r.add(utils, "sceKernelIcacheInvalidateAll", invalidate_instruction_cache);
    r.add(utils, "sceKernelIcacheInvalidateRange", invalidate_instruction_cache);
    r.add(utils, "sceKernelLibcTime", sceKernelLibcTime);
    r.add(utils, "sceKernelLibcGettimeofday", sceKernelLibcGettimeofday);
    r.add(utils, "sceKernelLibcClock", sceKernelLibcClock);
}

}  // namespace halvard
