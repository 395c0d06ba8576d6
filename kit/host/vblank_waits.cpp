/*
 * Answers sceDisplay calls from the kernel's clock and the media state. A wait parks the calling
 * context in the kernel as a vblank wait, while a query computes its result at once and completes
 * through kernel().finish. The two timing helpers take plain numbers instead of reading the
 * kernel, so the handlers pass its clock, last vblank and period in. register_vblank_waits ties
 * each handler to its name.
 */
#include "kit/host/vblank_waits.h"

#include <cstring>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/host/display.h"
#include "kit/host/media_bringup.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
constexpr const char* kModule = "sceDisplay";

// No timeout, no callbacks; counts 0 and 1 both end at the next vblank.
void wait_vblanks(corvane::AllegrexContext& context, uint32_t count) {
    WaitState wait;
    wait.type = WaitType::vblank;
    // The object field carries the number of vblanks to wait for, not a handle.
    wait.object = static_cast<int32_t>(count);
    kernel().block(context, wait, 0);
}

uint32_t line_now() {
    const Kernel& k = kernel();
    return current_line(k.now_us, k.last_vblank_us, k.vblank_period_us);
}

}  // namespace

uint32_t current_line(uint64_t now, uint64_t last_vblank, uint64_t period) {
    // Guards the division below, which a period of 0 would break.
    if (period == 0)
        return 0;
    return static_cast<uint32_t>(((now - last_vblank) * kLinesPerFrame / period) % kLinesPerFrame);
}

bool in_blanking_interval(uint64_t now, uint64_t last_vblank, uint64_t period) {
    // True for the first 14/286 of the period: 816 of 16683. A period of 0 gives false, since no
    // unsigned difference is below 0.
    return now - last_vblank < period * (kLinesPerFrame - kVisibleLines) / kLinesPerFrame;
}

void register_vblank_waits(HleRegistrar& registrar) {
    // Both names below share this handler, so a CB call is traced under the plain name.
    auto wait_start = [](corvane::Runtime&, corvane::AllegrexContext& context) {
        trace_pacing("sceDisplayWaitVblankStart");
        wait_vblanks(context, 0);
    };
    registrar.add(kModule, "sceDisplayWaitVblankStart", wait_start);
    registrar.add(kModule, "sceDisplayWaitVblankStartCB", wait_start);
    registrar.add(kModule, "sceDisplayWaitVblankStartMultiCB", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        const uint32_t count = context.gpr[reg::a0];
        trace_pacing("sceDisplayWaitVblankStartMultiCB", count);
        wait_vblanks(context, count);
    });
    registrar.add(kModule, "sceDisplayWaitVblank", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        // Read at the first call and then kept, so a later change of the environment has no
        // effect.
        static const bool returns = env_set("VBLANK_WAIT_RETURNS");
        trace_pacing("sceDisplayWaitVblank");
        const Kernel& k = kernel();
        if (returns || in_blanking_interval(k.now_us, k.last_vblank_us, k.vblank_period_us)) {
            // Completes with 1 and returns without blocking; falling through would also start a
            // wait.
            kernel().finish(context, 1);
            return;
        }
        wait_vblanks(context, 0);
    });
    registrar.add(kModule, "sceDisplayGetFramePerSec", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        const uint32_t bits = kFramesPerSecondBits;
        // Copies the bit pattern unchanged; an assignment would convert the integer to a float
        // value. The float result goes in fpr[0], apart from the 0 given to finish.
        std::memcpy(&context.fpr[0], &bits, sizeof bits);
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceDisplayGetFrameBuf", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        const MediaState& media = media_state();
        const uint32_t values[3] = {media.frame_address, media.frame_buffer_width, media.pixel_format};
        for (int i = 0; i < 3; ++i) {
            // a0, a1 and a2 are output addresses for the frame address, width and pixel format; a
            // null one is skipped and the others are still written.
            if (const uint32_t address = context.gpr[reg::a0 + i]; address != 0)
                runtime.memory.store32(address, values[i]);
        }
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceDisplayGetCurrentHcount", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        log_once("display-hcount", "[display] sceDisplayGetCurrentHcount (UNVERIFIED: no game traced yet)");
        kernel().finish(context, line_now());
    });
    registrar.add(kModule, "sceDisplayIsVblank", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        log_once("display-isvblank", "[display] sceDisplayIsVblank (UNVERIFIED: no game traced yet)");
        kernel().finish(context, line_now() >= kVisibleLines ? 1 : 0);
    });
    registrar.add(kModule, "sceDisplayGetVcount", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        const uint64_t count = kernel().vblank_count;
        trace_pacing("sceDisplayGetVcount", static_cast<int64_t>(count));
        // The guest gets the low 32 bits, so the count wraps to 0 after 4294967295.
        kernel().finish(context, static_cast<uint32_t>(count));
    });
}

}  // namespace halvard
