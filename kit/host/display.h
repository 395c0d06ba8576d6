#pragma once
// The media HLE: sceDisplay, sceCtrl, sceGe_user, sceAudio and sceSasCore, over the window
// shell and GE backend that it brings up first. sceDisplaySetFrameBuf is the per-flip hub:
// inside it the interface is drawn over the game, the backend writes the frame back and hands
// over its picture, the shell shows it at the real time the frame belongs to, the camera and
// the performance counters advance, screenshots are taken, the backend starts its next frame,
// host events are pumped and a pausing menu runs. It is also where the run stops when the
// window is closed, the input script ends or the player quits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/allegrex_context.h"

namespace corvane {
class Runtime;
}

namespace halvard {

class HleRegistrar;

// Brings up the shell and the backend, then registers the media modules in their order.
void register_media(HleRegistrar& registrar);

// sceDisplaySetMode and sceDisplaySetFrameBuf.
void register_display(HleRegistrar& registrar);

// What the hub keeps from flip to flip.
struct FlipState {
    uint64_t flip_period = 0;     // µs: vblank period x vblanks per frame, of the last flip
    uint64_t last_flip_time = 0;  // µs of virtual time, snapped
    bool has_last_flip = false;
    std::optional<std::chrono::steady_clock::time_point> last_flip_clock;
    std::optional<std::chrono::steady_clock::time_point> last_pump_clock;  // of the shell's events
    std::optional<std::string> screenshot_dir;
    uint64_t screenshot_every = 60;
    bool trace_pad = false;

    // SKELDA_SCREENSHOT_DIR, SKELDA_SCREENSHOT_EVERY and SKELDA_TRACE_PAD as they stand now.
    static FlipState from_environment();
};

// The process's flip state, built on first use.
FlipState& flip_state();
// Tests only: a fresh flip state, its switches read again.
void reset_flip_state_for_tests();

// The flip time of a flip at virtual time v (the last vblank) with frame period w: snapped
// down to the frame grid of the last flip when it lies one to three periods after it; a new
// period restarts the grid. Stores the result as the last flip time.
uint64_t snap_flip_time(FlipState& state, uint64_t v, uint64_t w);

// The kernel's heartbeat: pumps the shell's events when no flip has pumped them for 100 ms
// of real time, so a quit, a closed window or Ctrl+C stops a guest that never flips.
void pump_events_between_flips();

// The per-flip hub with a0 to a2 of the flip; always answers 0.
void set_frame_buf(corvane::Runtime& runtime, uint32_t address, uint32_t buffer_width, uint32_t pixel_format);

// The "[pacing]" trace line of a display, vblank or controller call; a negative number is
// not printed. SKELDA_TRACE_PACING and SKELDA_TRACE_PACING_FROM are read at the first call.
void trace_pacing(const char* function, int64_t number = -1);

}  // namespace halvard
