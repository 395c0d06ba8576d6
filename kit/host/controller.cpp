/*
 * Answers the guest's pad calls out of one Controller, which shapes the host pad for the game and
 * keeps two independent counts between calls. A read first goes through current_pad_sample, which
 * asks the shell and then lets the camera hooks rework the right stick; write_samples lays the
 * result out in guest memory. The vblank listeners feed pending_samples_ and the latch fields, and
 * the read calls drain them, so a listener is installed by the first call that needs it. A call
 * either finishes at once or blocks its thread until the next vblank.
 */
#include "kit/host/controller.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

#include "kit/hle/hle_registrar.h"
#include "kit/host/display.h"
#include "kit/host/media_bringup.h"
#include "kit/io/fast_loading.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
constexpr const char* kModule = "sceCtrl";

// Held by pointer so that the tests can swap in a new object behind the same slot; callers should
// fetch it through controller() and not keep the reference.
std::unique_ptr<Controller>& controller_slot() {
    static std::unique_ptr<Controller> state = std::make_unique<Controller>(Controller::from_environment());
    return state;
}

// Rounded to the nearest (halves away from zero), then limited to -128..127, as a stick byte.
uint8_t stick_byte(double offset) {
    // The offset is taken from the centre 128: 76.2 rounds to 76 and gives 204, while 127 gives
    // 255 and -128 gives 0.
    const double rounded = std::round(offset);
    const double limited = std::clamp(rounded, -128.0, 127.0);
    return static_cast<uint8_t>(static_cast<int>(limited) + 128);
}

// The caller raises its flag before calling, since the thread may be suspended here. When the
// kernel refuses to block, no vblank will answer this wait, so the flag is lowered again.
void wait_next_vblank(corvane::AllegrexContext& context, uint32_t result, bool& waiting_flag) {
    WaitState wait;
    wait.type = WaitType::vblank;
    wait.object = 0;
    if (!kernel().block(context, wait, result))
        waiting_flag = false;
}

}  // namespace

// The count is unsigned, so a negative number from the guest arrives as a huge one and ends at 64.
uint32_t clamp_sample_count(uint32_t count) { return count == 0 ? 1 : std::min(count, kMaxPendingSamples); }

Controller Controller::from_environment() { return Controller(env_set("CTRL_READ_WAITS"), env_set("PAD_AT_FLIP")); }

host::PadState Controller::current_pad_sample() {
    host::Shell* shell = active_shell();
    if (shell == nullptr)
        return host::PadState{};
    // With pad_at_flip_ set, the call takes the shell's pad as it last stood; otherwise a fresh
    // sample is made for this very call.
    if (!pad_at_flip_)
        shell->sample_pad();
    host::PadState pad = shell->pad();
    fast_loading::note_buttons(pad.buttons != 0);

    const CameraHooks* hooks = game().camera_hooks;
    // A profile may leave single hooks null, so the pointer is tested along with the answer.
    auto hook_true = [](bool (*hook)()) { return hook != nullptr && hook(); };
    // Centring is asked first and wins over normalising when both hooks say yes.
    if (hooks != nullptr && hook_true(hooks->centre_right_stick)) {
        pad.rx = pad.ry = 128;
    } else if (hooks != nullptr && hook_true(hooks->normalise_right_stick)) {
        double gx = static_cast<double>(pad.rx) - 128.0;
        double gy = static_cast<double>(pad.ry) - 128.0;
        // Only a stick at exact centre lets the hook supply a direction. If it has none, the
        // length stays 0 and the stick stays at 128,128.
        if (gx == 0 && gy == 0) {
            float x = 0, y = 0;
            if (hooks->right_stick_direction != nullptr && hooks->right_stick_direction(x, y)) {
                gx = std::round(static_cast<double>(x) * 127.0);
                gy = std::round(static_cast<double>(y) * 127.0);
            }
        }
        // Stretches any deflection to length 127 and keeps its direction. For example 158,168 is
        // the offset 30,40 of length 50, which becomes 76.2,101.6 and is stored as 204,230. A zero
        // length is left out because it would divide by zero.
        const double length = std::sqrt(gx * gx + gy * gy);
        if (length != 0) {
            pad.rx = stick_byte(gx * 127.0 / length);
            pad.ry = stick_byte(gy * 127.0 / length);
        }
    } else if (pad.rx != 128 || pad.ry != 128) {
        // A deflected stick stays as sampled.
    } else {
        // Reached only with the stick at rest, so the player's own deflection takes precedence
        // over the hook's push. Just the sign of the push counts: it becomes 1 or 255, both 127
        // steps from the centre.
        int push = 0;
        if (hooks != nullptr && settings::current().right_stick == settings::RightStick::camera &&
            hooks->push_right_stick != nullptr)
            push = hooks->push_right_stick();
        if (push != 0) {
            pad.rx = push < 1 ? 1 : 255;
            pad.ry = 128;
        } else {
            pad.rx = pad.ry = 128;
        }
    }
    return pad;
}

void Controller::write_samples(corvane::GuestMemory& memory, uint32_t address, uint32_t count,
                               const host::PadState& sample) {
    // The microsecond clock is cut to 32 bits, so the stamp wraps after about 71 minutes.
    const uint32_t stamp = static_cast<uint32_t>(kernel().now_us);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = address + i * kSampleRecordSize;
        memory.store32(at, stamp);
        memory.store32(at + 4, sample.buttons);
        memory.store8(at + 8, sample.lx);
        memory.store8(at + 9, sample.ly);
        memory.store8(at + 10, sample.rx);
        memory.store8(at + 11, sample.ry);
        memory.store32(at + 12, 0);
    }
}

void Controller::set_sampling_cycle(corvane::AllegrexContext& context) {
    MediaState& media = media_state();
    // Read before the store, because the call answers with the setting it replaces. The value
    // lives in the media state, so replacing the controller does not lose it.
    const uint32_t previous = media.sampling_cycle;
    media.sampling_cycle = context.gpr[reg::a0];
    kernel().finish(context, previous);
}

void Controller::set_sampling_mode(corvane::AllegrexContext& context) {
    MediaState& media = media_state();
    const uint32_t previous = media.sampling_mode;
    const uint32_t mode = context.gpr[reg::a0];
    media.sampling_mode = mode;
    // Traced only on a change, so a game that repeats the same mode adds no lines.
    if (env_set("TRACE_PAD") && mode != previous)
        std::cout << "[pad] sceCtrlSetSamplingMode " << mode << '\n';
    kernel().finish(context, previous);
}

void Controller::read_buffer_positive(corvane::GuestMemory& memory, corvane::AllegrexContext& context) {
    const uint32_t address = context.gpr[reg::a0];
    const uint32_t n = clamp_sample_count(context.gpr[reg::a1]);
    // The flag keeps later reads from adding the listener again, which would count each vblank
    // twice.
    if (!sample_hook_installed_) {
        sample_hook_installed_ = true;
        kernel().vblank_listeners.push_back([] { controller().take_ctrl_samples(); });
    }
    if (read_waits_) {
        trace_pacing("sceCtrlReadBufferPositive", 0);
    } else {
        // Clears the whole backlog even when the guest asks for less: with 5 pending and n = 1 it
        // answers 1 and drops the other 4. The k records are copies of the present pad, not a
        // history of past vblanks.
        const uint32_t k = std::min(pending_samples_, n);
        pending_samples_ = 0;
        trace_pacing("sceCtrlReadBufferPositive", k);
        if (k > 0) {
            write_samples(memory, address, k, current_pad_sample());
            kernel().finish(context, k);
            return;
        }
    }
    // Taken now, before the wait.
    write_samples(memory, address, n, current_pad_sample());
    // Must be set before blocking, so that take_ctrl_samples gives the coming vblank to this
    // reader instead of leaving it pending for the next read as well.
    reader_waiting_ = true;
    wait_next_vblank(context, n, reader_waiting_);
}

// Neither waits nor touches pending_samples_, so a later buffered read still finds its samples.
void Controller::peek_buffer_positive(corvane::GuestMemory& memory, corvane::AllegrexContext& context) {
    const uint32_t n = clamp_sample_count(context.gpr[reg::a1]);
    write_samples(memory, context.gpr[reg::a0], n, current_pad_sample());
    kernel().finish(context, n);
}

uint32_t Controller::read_ctrl_latch(corvane::GuestMemory& memory, uint32_t address) {
    if (!latch_installed_) {
        latch_installed_ = true;
        // Starts from the buttons held now; otherwise a button already down would appear as newly
        // pressed at the next vblank.
        latch_previous_ = current_pad_sample().buttons;
        kernel().vblank_listeners.push_back([] { controller().sample_ctrl_latch(); });
    }
    // Four words, 16 bytes in all: pressed edges, released edges, buttons down and buttons up.
    if (address != 0) {
        memory.store32(address, latch_make_);
        memory.store32(address + 4, latch_break_);
        memory.store32(address + 8, latch_previous_);
        memory.store32(address + 12, ~latch_previous_);
    }
    const uint32_t count = latch_count_;
    // latch_previous_ is kept, because the next vblank compares against it to find the next edges.
    latch_make_ = latch_break_ = latch_count_ = 0;
    return count;
}

void Controller::peek_latch(corvane::GuestMemory& memory, corvane::AllegrexContext& context) {
    kernel().finish(context, read_ctrl_latch(memory, context.gpr[reg::a0]));
}

void Controller::read_latch(corvane::GuestMemory& memory, corvane::AllegrexContext& context) {
    const uint32_t count = read_ctrl_latch(memory, context.gpr[reg::a0]);
    trace_pacing("sceCtrlReadLatch", count);
    if (!read_waits_) {
        kernel().finish(context, count);
        return;
    }
    // A throwaway flag: raising reader_waiting_ here would make take_ctrl_samples withhold a
    // sample from the buffered reads.
    bool unused = false;
    // A waiting read reports at least 1, so an empty latch answers 1 after the vblank, although
    // the trace above shows 0.
    wait_next_vblank(context, count <= 1 ? 1 : count, unused);
}

void Controller::take_ctrl_samples() {
    if (reader_waiting_) {
        // The blocked reader takes this vblank.
        reader_waiting_ = false;
        return;
    }
    // Stops at 64, the most that one read can ask for.
    pending_samples_ = std::min(pending_samples_ + 1, kMaxPendingSamples);
}

void Controller::sample_ctrl_latch() {
    const uint32_t buttons = current_pad_sample().buttons;
    // Edges pile up until a read clears them. Going from 0x3 to 0x6 adds 0x4 to the pressed bits
    // and 0x1 to the released ones; a button pressed and let go between two reads, with a vblank
    // sampled in between, shows in both.
    latch_make_ |= buttons & ~latch_previous_;
    latch_break_ |= latch_previous_ & ~buttons;
    latch_previous_ = buttons;
    ++latch_count_;
}

Controller& controller() { return *controller_slot(); }

void reset_controller_for_tests() { controller_slot() = std::make_unique<Controller>(Controller::from_environment()); }

void register_controller(HleRegistrar& registrar) {
    // Accepted without effect: the arguments are not looked at and the answer is 0.
    registrar.add(kModule, "sceCtrlSetIdleCancelThreshold",
                  [](corvane::Runtime&, corvane::AllegrexContext& context) { kernel().finish(context, 0); });
    registrar.add(kModule, "sceCtrlSetSamplingCycle", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        controller().set_sampling_cycle(context);
    });
    registrar.add(kModule, "sceCtrlSetSamplingMode", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        controller().set_sampling_mode(context);
    });
    registrar.add(kModule, "sceCtrlReadBufferPositive", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        controller().read_buffer_positive(runtime.memory, context);
    });
    registrar.add(kModule, "sceCtrlPeekBufferPositive", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        controller().peek_buffer_positive(runtime.memory, context);
    });
    registrar.add(kModule, "sceCtrlPeekLatch", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        controller().peek_latch(runtime.memory, context);
    });
    registrar.add(kModule, "sceCtrlReadLatch", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        controller().read_latch(runtime.memory, context);
    });
}

}  // namespace halvard
