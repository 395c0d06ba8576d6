/*
 * Adds this game's own handlers to the HLE layer at installation, then does per-flip work from
 * inside the display flip. Registration settles the pacing first, then puts a counter around the
 * bound flip handler, then installs the instruments, whose result decides one of the kernel
 * answers added last. The flip count lives in one process-wide object and drives pacing, the frame
 * log, the test hooks and the exit; the switches are read once and kept.
 */
#include "game/skelda_hle.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "game/audio_capture.h"
#include "game/enhancements.h"
#include "game/test_hooks.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/runtime.h"

namespace halvard {
namespace {

namespace reg = corvane::reg;

constexpr const char* display_module = "sceDisplay";
constexpr uint32_t set_frame_buf_nid = 0x289D82FE;

// 0 when the variable is absent or does not begin with a number (0 = off).
uint64_t flip_number(const char* name) {
    // strtoull stops at the first character that is not a digit, so "120x" gives 120 and "x" gives
    // 0.
    const char* text = env(name);
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

struct PacedFrom {
    std::optional<uint64_t> from;
    bool line_printed = false;
};

// Read at its first use: the installation or the first flip.
PacedFrom& paced_from() {
    // The lambda runs once, so a later change of the variable has no effect. Unlike in
    // flip_number, the whole text must be a number: "300" is taken, while "300x" is reported and
    // leaves `from` empty, and apply_paced_from then leaves the kernel's pacing alone.
    static PacedFrom state = [] {
        PacedFrom s;
        const char* text = env("PACED_FROM");
        if (text == nullptr || text[0] == '\0') return s;
        char* end = nullptr;
        const uint64_t value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0') {
            s.from = value;
        } else {
            std::cout << "[skelda] " << env_name("PACED_FROM") << "=" << text << " is not a flip number; ignored\n";
        }
        return s;
    }();
    return state;
}

struct FlipCounter {
    uint64_t flips = 0;
    bool switches_read = false;
    uint64_t frame_log = 0;
    uint64_t exit_frame = 0;
    corvane::HleHandler wrapped;
    bool wrapped_taken = false;
};

FlipCounter& flip_counter() {
    static FlipCounter counter;
    return counter;
}

void count_flip(corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
    FlipCounter& c = flip_counter();
    if (!c.switches_read) {
        c.exit_frame = flip_number("EXIT_AT_FRAME");
        c.frame_log = flip_number("FRAME_LOG");
        c.switches_read = true;
    }
    ++c.flips;
    const uint64_t flip = c.flips;
    apply_paced_from(flip);
    // With a frame log of 60 this prints at flips 60, 120 and 180; the test for 0 also keeps the
    // remainder from dividing by zero.
    if (c.frame_log != 0 && flip % c.frame_log == 0) std::cout << "[skelda] frame " << flip << "\n";
    test_hooks::flip(runtime, flip);
    // Pacing and the test hooks come before the wrapped handler, so it already runs under this
    // flip's pacing. The exit comes after it, so the last flip is still carried out.
    c.wrapped(runtime, ctx);
    if (c.exit_frame != 0 && flip >= c.exit_frame) {
        std::cout << "[skelda] exit at frame " << flip << "\n";
        runtime.stop(env_name("EXIT_AT_FRAME") + " reached");
    }
}

uint32_t arg(const corvane::AllegrexContext& ctx, int index) { return ctx.gpr[reg::a0 + index]; }

void add_kernel_answers(HleRegistrar& registrar, bool unlock_all) {
    registrar.add("UtilsForUser", "sceKernelGetGPI", [unlock_all](corvane::Runtime&, corvane::AllegrexContext& ctx) {
        kernel().finish(ctx, unlock_all ? 1 : 0);
    });
    registrar.add("ThreadManForUser", "sceKernelUSec2SysClock",
                  [](corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
                      // The 32-bit count is stored as 64 bits with a zero high word; a null target
                      // skips the write and the call still returns 0.
                      if (arg(ctx, 1) != 0) store64(runtime.memory, arg(ctx, 1), arg(ctx, 0));
                      kernel().finish(ctx, 0);
                  });
    // No ids: the game only counts them, and an empty list is a valid answer.
    registrar.add("ThreadManForUser", "sceKernelGetThreadmanIdList",
                  [](corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
                      if (arg(ctx, 3) != 0) runtime.memory.store32(arg(ctx, 3), 0);
                      kernel().finish(ctx, 0);
                  });
    registrar.add("ThreadManForUser", "sceKernelRotateThreadReadyQueue",
                  [](corvane::Runtime&, corvane::AllegrexContext& ctx) { kernel().finish(ctx, 0); });
    registrar.add("ThreadManForUser", "sceKernelSetVTimerHandler",
                  [](corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
                      Kernel& k = kernel();
                      auto timer = k.vtimers.find(static_cast<int32_t>(arg(ctx, 0)));
                      if (timer == k.vtimers.end()) {
                          k.finish(ctx, error_unknown_vtimer);
                          return;
                      }
                      const uint32_t at = arg(ctx, 1);
                      uint64_t schedule = 0;
                      if (at != 0) {
                          // Two words, low half first: 0x00000010 followed by 0x00000001 gives
                          // 0x100000010. The cast has to come before the shift, as a 32-bit value
                          // cannot be shifted by 32.
                          schedule = runtime.memory.load32(at) |
                                     static_cast<uint64_t>(runtime.memory.load32(at + 4)) << 32;
                      }
                      timer->second.schedule = schedule;
                      timer->second.handler = arg(ctx, 2);
                      timer->second.common = arg(ctx, 3);
                      k.finish(ctx, 0);
                  });
}

}  // namespace

void apply_paced_from(uint64_t flip) {
    PacedFrom& state = paced_from();
    if (!state.from) return;
    const uint64_t from = *state.from;
    Kernel& k = kernel();
    if (from != 0 && flip >= from && !state.line_printed) {
        std::cout << "[skelda] paced from frame " << flip << " t=" << k.now_us << "\n";
        state.line_printed = true;
    }
    // With a start of 300, flips 0 to 299 are unpaced and 300 onward paced; the anchor is dropped
    // at 300 and left alone from 301 on.
    const bool paced = flip >= from;
    // A change of pacing takes real and virtual time afresh as the new reference.
    if (!k.paced.has_value() || *k.paced != paced) k.pacing_anchored = false;
    k.paced = paced;
}

void wrap_flip_counter(HleRegistrar& registrar) {
    FlipCounter& c = flip_counter();
    // The flag keeps the first handler taken: a second call would otherwise fetch count_flip
    // itself, which would then call itself without end.
    if (!c.wrapped_taken) {
        c.wrapped = registrar.bound_function(display_module, set_frame_buf_nid);
        c.wrapped_taken = true;
    }
    if (!c.wrapped) return;
    registrar.bind(display_module, set_frame_buf_nid, count_flip);
}

void register_skelda_hle(HleRegistrar& registrar) {
    const PacedFrom& state = paced_from();
    if (state.from) {
        std::cout << "[skelda] " << env_name("PACED_FROM") << "=" << *state.from
                  << (*state.from == 0 ? ": paced to real time from the start\n"
                                       : ": unpaced until that flip, paced to real time from it\n");
        // Flip 0 stands for the time before the first flip, as count_flip starts at 1.
        apply_paced_from(0);
    }
    wrap_flip_counter(registrar);
    enhancements::install(registrar);
    const bool unlock_all = test_hooks::install(registrar);
    register_audio_capture(registrar);
    add_kernel_answers(registrar, unlock_all);
}

}  // namespace halvard
