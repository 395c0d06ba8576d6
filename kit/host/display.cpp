/*
 * Hangs the host's per-frame work on the guest's flip call and ties that call to real time.
 * set_frame_buf records the buffer, has the backend produce a picture, gives it to the shell with
 * a target time, then moves the camera and finally handles events, pointer motion and the menu;
 * without a backend or a shell it leaves early. FlipState carries the time grid and clocks from
 * one flip to the next, and its pump clock is shared with pump_events_between_flips, which steps
 * in when flips stop coming. register_media has to bring up the shell and backend before it
 * registers the modules that use them.
 */
#include "kit/host/display.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "corpus/overlay_support.h"
#include "kit/audio/audio_output.h"
#include "kit/audio/audio_sink.h"
#include "kit/audio/sas_module.h"
#include "kit/gpu/ge_module.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/host/camera.h"
#include "kit/host/camera_probe.h"
#include "kit/host/controller.h"
#include "kit/host/input/input_actions.h"
#include "kit/host/input_script.h"
#include "kit/host/interface_hooks.h"
#include "kit/host/media_bringup.h"
#include "kit/host/perf.h"
#include "kit/host/perf_feeds.h"
#include "kit/host/vblank_waits.h"
#include "kit/io/fast_loading.h"
#include "kit/io/load_trace.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
using steady = std::chrono::steady_clock;

std::unique_ptr<FlipState>& flip_slot() {
    static std::unique_ptr<FlipState> state = std::make_unique<FlipState>(FlipState::from_environment());
    return state;
}

// The limit is a number of lines and from is the first vblank count to trace. With the variable
// unset the limit stays 0 and nothing is printed.
struct PacingTrace {
    int64_t limit = 0;
    uint64_t from = 0;
    uint64_t count = 0;

    PacingTrace() {
        if (const char* text = env("TRACE_PACING")) {
            // A value of 1 or less, or text that is not a number (read as 0), means plain "on" and
            // gives 3000 lines; "200" gives 200.
            limit = std::strtoll(text, nullptr, 10);
            if (limit <= 1)
                limit = 3000;
        }
        if (const char* text = env("TRACE_PACING_FROM"))
            from = std::strtoull(text, nullptr, 10);
    }
};

// Why a shell's event loop ended: a windowless shell ends only at its script's end, and
// a window's loop also ends at the script's quit, which the script notes first.
const char* quit_reason(host::Shell& shell) {
    return !shell.has_window() || host::script::take_script_quit() ? "quit from the input script" : "window closed";
}

// The camera speed of this game: the profile's hook when it has one, else the setting.

float camera_speed() {
    const CameraHooks* hooks = game().camera_hooks;
    if (hooks != nullptr && hooks->camera_speed != nullptr)
        return hooks->camera_speed();
    return settings::current().camera_speed;
}

}  // namespace

FlipState FlipState::from_environment() {
    FlipState state;
    // Set but empty counts as unset: "/" + name would be a file at the root.
    if (const char* folder = env("SCREENSHOT_DIR"); folder != nullptr && folder[0] != '\0')
        state.screenshot_dir = folder;
    // Text that is not a number reads as 0, which turns the periodic captures off; an unset
    // variable leaves the default of 60.
    if (const char* every = env("SCREENSHOT_EVERY"))
        state.screenshot_every = std::strtoull(every, nullptr, 10);
    state.trace_pad = env_set("TRACE_PAD");
    return state;
}

FlipState& flip_state() { return *flip_slot(); }

void reset_flip_state_for_tests() { flip_slot() = std::make_unique<FlipState>(FlipState::from_environment()); }

uint64_t snap_flip_time(FlipState& state, uint64_t v, uint64_t w) {
    // The first flip with a new period is not snapped; its own time becomes the start of the new
    // grid.
    if (w != state.flip_period) {
        state.flip_period = w;
    } else if (state.has_last_flip && w != 0 && v >= state.last_flip_time + w && v < state.last_flip_time + 3 * w) {
        // With the last flip at 100000, a period of 33000 and v = 149000, the remainder is 16000
        // and v becomes 133000. The lower bound tested above keeps the subtraction from going
        // below zero. A flip outside the one-to-three-period range keeps its own time and starts
        // the grid anew.
        v -= (v - state.last_flip_time) % w;
    }
    state.last_flip_time = v;
    state.has_last_flip = true;
    return v;
}

void trace_pacing(const char* function, int64_t number) {
    static PacingTrace trace;
    const Kernel& k = kernel();
    // A line is counted only if it is printed, so vblanks before the starting point do not use up
    // the limit.
    if (static_cast<int64_t>(trace.count) >= trace.limit || k.vblank_count < trace.from)
        return;
    ++trace.count;
    const Thread* thread = k.find_thread(k.current_thread);
    std::printf("[pacing] %12.3f ms v%-7llu +%5llu us %-20s %s", static_cast<double>(k.now_us) / 1000.0,
                static_cast<unsigned long long>(k.vblank_count),
                static_cast<unsigned long long>(k.now_us - k.last_vblank_us), thread ? thread->name.c_str() : "?",
                function);
    if (number >= 0)
        std::printf(" %lld", static_cast<long long>(number));
    std::printf("\n");
    // Flushed with the last line, since the trace writes nothing after it that would push the
    // buffer out.
    if (static_cast<int64_t>(trace.count) >= trace.limit)
        std::fflush(stdout);
}

void set_frame_buf(corvane::Runtime& runtime, uint32_t address, uint32_t buffer_width, uint32_t pixel_format) {
    MediaState& media = media_state();
    FlipState& flip = flip_state();
    Kernel& k = kernel();
    // Recorded ahead of the backend test, so the media state follows the guest even when nothing
    // can be drawn.
    media.frame_address = address;
    media.frame_buffer_width = buffer_width;
    media.pixel_format = pixel_format;
    trace_pacing("sceDisplaySetFrameBuf");
    load_trace::note_flip();
    revalidate_overlays(runtime);

    gpu::GeBackend* backend = active_backend();
    if (backend == nullptr) {
        // With no backend the frame still counts as presented, and the camera, captures, events
        // and menu are all passed over.
        perf::end_frame(k.now_us, true);
        return;
    }
    host::Shell* shell = active_shell();
    // A plain VRAM offset becomes a VRAM address.
    const uint32_t display = (address & 0xFF000000u) != 0 ? address : address | 0x04000000u;
    // Serves twice: as the start of the render time and as this flip's clock for the camera's time
    // step.
    const steady::time_point t0 = steady::now();

    // The mask drops the top three address bits, so an alias such as 0x44000000 still counts as
    // VRAM, while 0x08800000 does not. Only format 3, at 4 bytes a pixel, is uploaded. The size is
    // worked out in 64 bits because the guest chooses the width: 512 by 272 needs 557056 bytes.
    if ((display & 0x1F000000u) != 0x04000000u && pixel_format == 3) {
        // Drawn by the CPU in main memory.
        const uint8_t* pixels = runtime.memory.raw_pointer(display, uint64_t{buffer_width} * media.height * 4);
        backend->upload_frame(display, pixels, media.width, media.height, buffer_width);
    }
    if (shell != nullptr && host::interface_hooks().draw_over_game)
        host::interface_hooks().draw_over_game();
    backend->write_back_frame(runtime.memory);
    const gpu::PresentImage image = backend->present_image(display);

    // A first guess from the picture alone; with a shell, the result of present replaces it.
    bool presented = image.kind != gpu::PresentImage::nothing;
    const float speed = camera_speed();
    if (shell != nullptr) {
        shell->set_fast_forward(fast_loading::active());

        // A profile value of 0 counts as 1, because a zero period would switch the snapping off.
        const uint32_t per_frame = std::max<uint32_t>(game().vblanks_per_frame, 1);
        // Uses the time of the last vblank rather than the present time, so how late in the frame
        // the guest flips does not shift the picture.
        const uint64_t v = snap_flip_time(flip, k.last_vblank_us, k.vblank_period_us * per_frame);

        std::optional<steady::time_point> target;
        // With pacing not anchored, or running fast, there is no real time to aim at and the shell
        // gets no target.
        if (k.pacing_anchored && !k.pacing_fast) {
            // Carries virtual microseconds over to real nanoseconds: 33000 µs past the virtual
            // anchor is 33000000 ns past the real one. The casts to signed matter because a
            // snapped time can lie before the anchor.
            const int64_t ns = k.pacing_real_anchor +
                               (static_cast<int64_t>(v) - static_cast<int64_t>(k.pacing_virtual_anchor)) * 1000;
            target = steady::time_point(std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(ns)));
        }
        presented = shell->present(image, display, target);
        probe::camera_frame(runtime, gpu::ge_module().state.view_matrix_command_address);

        // The first flip has no predecessor and so moves the camera by a zero time step.
        const auto dt = flip.last_flip_clock ? t0 - *flip.last_flip_clock : steady::duration::zero();
        flip.last_flip_clock = t0;

        const host::PadState pad = shell->pad();
        // This is the shell's own pad, not the copy that current_pad_sample alters for the game. A
        // byte of 255 gives a rate of 1.0, and 0 gives slightly less than -1.
        camera::set_rate(0, (static_cast<float>(pad.rx) - 128.0f) / 127.0f,
                         (static_cast<float>(pad.ry) - 128.0f) / 127.0f);
        if (const CameraHooks* hooks = game().camera_hooks) {
            if (hooks->on_flip != nullptr)
                hooks->on_flip(runtime);
        } else {
            // A game without camera hooks has nothing here to consume the motion, so it is dropped
            // at each flip instead of building up.
            camera::discard();
        }
        const float aspect = shell->game_aspect();
        if (game().view_aspect != nullptr)
            game().view_aspect(runtime, aspect);
        // Comes after on_flip, so the hook sees the camera as it stood before this flip's step.
        camera::advance(static_cast<float>(std::chrono::duration<double>(dt).count()), speed);
    }

    // Measured from t0, so the time spent inside the shell's present is part of it.
    perf::add_render_time(std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - t0));
    perf::end_frame(k.now_us, presented);

    // The test for 0 protects the remainder. With 60, captures fall on frames 60, 120 and so on,
    // and they are made before begin_frame starts the next picture.
    if (flip.screenshot_dir && flip.screenshot_every != 0 && backend->frames_presented() % flip.screenshot_every == 0) {
        const std::string path = *flip.screenshot_dir + "/frame_" + std::to_string(backend->frames_presented()) + ".bmp";
        if (backend->capture_frame(path))
            std::cout << "[render] frame " << backend->frames_presented() << " (" << backend->draws_submitted()
                      << " draws) -> " << path << '\n';
        else
            log_once("capture-failed", "[render] cannot capture the frame to " + path + "; no further capture is reported");
    }
    backend->begin_frame();
    if (shell == nullptr)
        return;

    const bool keep = shell->pump_events();
    // Restarts the 100 ms count of pump_events_between_flips, which therefore stays idle while
    // flips arrive steadily.
    flip.last_pump_clock = steady::now();
    const settings::Settings& setting = settings::current();
    // Keeps touch and mouse in proportion when a profile sets its own speed: a hook speed of 60
    // against a setting of 120 halves them. Without a hook the scale is 1 for settings of at least
    // 1. The floor of 1 avoids a division by zero.
    const float scale = speed / std::max(setting.camera_speed, 1.0f);
    const host::PointerMotion touch = shell->take_touch_motion();
    if (touch.dx != 0.0f || touch.dy != 0.0f) {
        const float factor = setting.touch_camera_speed * scale;
        camera::add_motion(3, touch.dx * factor, touch.dy * factor);
    }
    const host::PointerMotion mouse = shell->take_mouse_motion();
    if (mouse.dx != 0.0f || mouse.dy != 0.0f) {
        const auto [cx, cy] = input::mouse_turn(mouse.dx, mouse.dy, setting.mouse_sensitivity, setting.invert_mouse_x,
                                                setting.invert_mouse_y, scale);
        camera::add_motion(2, cx, cy);
        if (flip.trace_pad)
            std::cout << "[pad] mouse " << mouse.dx << "," << mouse.dy << " -> " << cx << "," << cy << " degrees"
                      << std::endl;
    }

    // Tested before the menu, so a closing run does not open one.
    if (!keep) {
        runtime.stop(quit_reason(*shell));
        return;
    }
    const host::InterfaceHooks& layer = host::interface_hooks();
    if (layer.take_quit_request && layer.take_quit_request()) {
        runtime.stop("quit from the menu");
        return;
    }
    // While a menu already lies over the game, the request is not even asked for.
    if ((layer.menu_over_game && layer.menu_over_game()) || !layer.menu_requested || !layer.menu_requested())
        return;
    // A menu that does not pause is only opened here; the flip then returns and the guest runs on
    // beneath it.
    if (layer.menu_pauses && !layer.menu_pauses()) {
        if (layer.open_menu_over_game)
            layer.open_menu_over_game();
        return;
    }
    shell->pause_interpolation();
    audio::AudioSink::instance().set_paused(true);
    // The guest stands still inside its flip call until run_menu returns. Without that hook the
    // game simply carries on.
    const bool carry_on = !layer.run_menu || layer.run_menu();
    audio::AudioSink::instance().set_paused(false);
    // The time spent in the menu is not caught up: virtual time is re-anchored at the next pacing step.
    k.pacing_anchored = false;
    perf::restart_measurement();
    // A stop signal that ended the menu stays the reason: the run sees it at its next stop test.
    if (!carry_on && corvane::stop_request() == nullptr)
        runtime.stop("quit from the menu");
}

void pump_events_between_flips() {
    constexpr auto stall = std::chrono::milliseconds(100);
    host::Shell* shell = active_shell();
    corvane::Runtime* runtime = kernel().runtime;
    if (shell == nullptr || runtime == nullptr || runtime->stopped())
        return;
    FlipState& flip = flip_state();
    const steady::time_point now = steady::now();
    // The first heartbeat before any pump only starts the clock, so the stall is measured from
    // here.
    if (!flip.last_pump_clock) {
        flip.last_pump_clock = now;
        return;
    }
    if (now - *flip.last_pump_clock < stall)
        return;
    flip.last_pump_clock = now;
    // Pointer motion and menu requests are left for the next flip; all this call can do with the
    // events is end the run.
    if (!shell->pump_events())
        runtime->stop(quit_reason(*shell));
}

void register_display(HleRegistrar& registrar) {
    registrar.add("sceDisplay", "sceDisplaySetMode", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        MediaState& media = media_state();
        media.mode = context.gpr[reg::a0];
        // set_frame_buf uses this size when it uploads a picture drawn in main memory.
        media.width = context.gpr[reg::a1];
        media.height = context.gpr[reg::a2];
        kernel().finish(context, 0);
    });
    registrar.add("sceDisplay", "sceDisplaySetFrameBuf", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        set_frame_buf(runtime, context.gpr[reg::a0], context.gpr[reg::a1], context.gpr[reg::a2]);
        kernel().finish(context, 0);
    });
}

void register_media(HleRegistrar& registrar) {
    perf::install_feeds();
    ensure_shell_and_backend();
    kernel().heartbeat_hook = pump_events_between_flips;
    // Given as a function, so the GE module can ask for the backend when it needs it instead of
    // being handed a fixed pointer here.
    gpu::ge_module().backend = [] { return gpu::running_backend(); };
    register_display(registrar);
    register_controller(registrar);
    register_vblank_waits(registrar);
    gpu::register_ge(registrar);
    audio::AudioSink::instance().initialize();
    register_audio(registrar);
    register_sas(registrar);
}

}  // namespace halvard
