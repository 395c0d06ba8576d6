// The Vulkan window's input: SDL's event queue drained once per flip, the pointer captured
// for the game or freed for the interface, mouse motion and buttons for the bindings, the
// touch controls, gamepads coming and going, the interface's hook and the pad sample.

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>

#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

// The mark the interface's script runner puts on the mouse events it makes.
constexpr SDL_MouseID scripted_mouse = 0xFFFFFF00u;

// Succeeds only with both sides at least 1, so callers may divide by them.
bool window_size(SDL_Window* window, int& w, int& h) {
    return window != nullptr && SDL_GetWindowSize(window, &w, &h) && w >= 1 && h >= 1;
}

}  // namespace

void VulkanRenderer::Impl::release_touch() { touch.release_all(); }

// Places the touch controls inside the game's picture. The picture's rectangle is in swapchain
// pixels while the layout is in window units, so the insets are scaled from one to the other.
void VulkanRenderer::Impl::update_touch_layout() {
    int w = 0, h = 0;
    if (!window_size(window, w, h)) return;
    const settings::Settings& set = settings::current();
    const std::array<float, 9> key{float(w),
                                   float(h),
                                   set.touch_size,
                                   set.touch_dpad ? 1.0f : 0.0f,
                                   float(game_rect.offset.x),
                                   float(game_rect.offset.y),
                                   float(game_rect.extent.width),
                                   float(game_rect.extent.height),
                                   0.0f};
    // layout_made covers the first call, when layout_key does not yet describe a layout.
    if (layout_made && key == layout_key) return;
    layout_key = key;
    layout_made = true;
    input::touch::Insets insets;
    const float pw = float(swapchain_extent.width), ph = float(swapchain_extent.height);
    // A swapchain of zero size would divide by zero below, so the insets then keep their defaults
    // and gain only the margin.
    if (pw != 0 && ph != 0) {
        const float sx = float(game_rect.offset.x), sy = float(game_rect.offset.y);
        const float sw = float(game_rect.extent.width), sh = float(game_rect.extent.height);
        // For a window 1280 wide over 2560 pixels, with the picture at x 320 and 1920 wide, left
        // is 0.5 * 320 = 160 and right is 0.5 * (2560 - 320 - 1920) = 160.
        insets.left = w / pw * sx;
        insets.top = h / ph * sy;
        insets.right = w / pw * (pw - sx - sw);
        insets.bottom = h / ph * (ph - sy - sh);
    }
    // Two percent of the shorter side, the same on all four edges: 14.4 for a window of 1280 by
    // 720.
    const float margin = 0.02f * float(std::min(w, h));
    insets.left += margin;
    insets.top += margin;
    insets.right += margin;
    insets.bottom += margin;
    touch.layout = input::touch::make_layout(float(w), float(h), insets, set.touch_size, set.touch_dpad);
}

// Each event passes through every stage in turn: window and gamepad changes, touch, hiding the
// touch controls, mouse state, and last the interface's hook. An event the hook consumes has
// therefore already changed the state above it.
void VulkanRenderer::Impl::handle_event(const SDL_Event& e) {
    switch (e.type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        quit_requested = true;
        break;
    case SDL_EVENT_GAMEPAD_ADDED:
        pad.open_gamepad(e.gdevice.which);
        break;
    case SDL_EVENT_GAMEPAD_REMOVED:
        pad.close_gamepad(e.gdevice.which);
        break;
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
        update_display_info();
        break;
    case SDL_EVENT_DISPLAY_ORIENTATION:
        swapchain_suboptimal = true;
        break;
    case SDL_EVENT_WINDOW_SAFE_AREA_CHANGED:
        game_rect = {{0, 0}, swapchain_extent};
        resize_now = true;
        break;
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
        swapchain_stale = true;
        break;
    default:
        break;
    }

    // Touch.
    if (e.type == SDL_EVENT_FINGER_DOWN || e.type == SDL_EVENT_FINGER_UP || e.type == SDL_EVENT_FINGER_MOTION ||
        e.type == SDL_EVENT_FINGER_CANCELED) {
        int w = 0, h = 0;
        // With the controls off or the game not taking input, fingers already down are let go, so
        // no control stays pressed.
        if (!settings::current().touch_controls || !pad.game_input) {
            release_touch();
        } else if (window_size(window, w, h)) {
            // Refreshed before the finger is handled, so that it is matched against the controls'
            // present places.
            update_touch_layout();
            // SDL gives finger positions as fractions of the window, so 0.5 across a width of 1280
            // is 640.
            const input::touch::Point p{e.tfinger.x * float(w), e.tfinger.y * float(h)};
            const uint64_t finger = e.tfinger.fingerID;
            if (e.type == SDL_EVENT_FINGER_DOWN) {
                touch_used = true;
                touch.finger_down(finger, p);
            } else if (e.type == SDL_EVENT_FINGER_MOTION) {
                touch.finger_move(finger, p);
            } else {
                // A cancelled touch ends here too, just like a lifted finger.
                touch.finger_up(finger);
            }
            const input::touch::Point drag = touch.take_camera_drag();
            // Both axes are divided by the height, so equal drags turn into equal motion either
            // way: 72 units in a window 720 high give 0.1.
            touch_dx += drag.x / float(h);
            touch_dy += drag.y / float(h);
        }
    }
    // Other input hides the touch controls.
    const bool real_click = e.type == SDL_EVENT_MOUSE_BUTTON_DOWN && e.button.which != SDL_TOUCH_MOUSEID;
    // The stick has to pass about half of its 32767 range, so slight drift does not hide the
    // controls.
    const bool stick_push = e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION && std::abs(int(e.gaxis.value)) >= 16001;
    // SDL can also report touches as mouse events under SDL_TOUCH_MOUSEID. real_click leaves those
    // out, or a tap would hide the very controls it pressed.
    if ((e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || real_click || stick_push) &&
        touch_used) {
        touch_used = false;
        release_touch();
    }

    // Mouse.
    auto counts = [&](SDL_MouseID which) {
        // While input is scripted, only the script's mouse counts, so a hand on the real one
        // cannot disturb the run.
        return captured && which != SDL_TOUCH_MOUSEID && (!scripted_input || which == scripted_mouse);
    };
    // The mask has 32 bits, so a higher button number must not reach the shift. The left button,
    // number 1, sets bit value 2.
    if (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN && counts(e.button.which) && e.button.button < 32) {
        mouse_buttons |= 1u << e.button.button;
    } else if (e.type == SDL_EVENT_MOUSE_MOTION && counts(e.motion.which)) {
        mouse_dx += e.motion.xrel;
        mouse_dy += e.motion.yrel;
    } else if (e.type == SDL_EVENT_MOUSE_BUTTON_UP && e.button.button < 32) {
        // Releases skip the counts test, so a button cannot stay held because its release came
        // from another source; clearing a bit that is not set does nothing.
        mouse_buttons &= ~(1u << e.button.button);
    }

    // The hook sees every event, and its answer matters only for F3 here, which toggles on the
    // first press and not on key repeats.
    const bool consumed = event_hook && event_hook(e);
    if (e.type == SDL_EVENT_KEY_DOWN && e.key.key == SDLK_F3 && !e.key.repeat && !consumed && overlay_ready) {
        perf_overlay_shown = !perf_overlay_shown;
    }
}

void VulkanRenderer::Impl::sample_pad(bool focus) {
    pad.sample(focus, captured, mouse_buttons, touch_used ? &touch : nullptr, frames_presented);
}

// The queue is emptied first, then the capture is decided, then the pad is sampled, so the sample
// reflects all events of this call. False means there is no window or a quit was requested.
bool VulkanRenderer::pump_events() {
    if (impl_ == nullptr || impl_->window == nullptr) return false;
    Impl& s = *impl_;
    SDL_Event event;
    while (SDL_PollEvent(&event)) s.handle_event(event);
    const SDL_WindowFlags flags = SDL_GetWindowFlags(s.window);
    s.keyboard_focus = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    const bool wanted = settings::current().mouse && s.pad.game_input && (flags & SDL_WINDOW_MINIMIZED) == 0 &&
                        !s.pointer_free && (s.keyboard_focus || s.scripted_input);
    if (wanted != s.captured) {
        s.captured = wanted;
        // Scripted runs leave the real pointer alone and change only the captured flag.
        if (!s.scripted_input) SDL_SetWindowRelativeMouseMode(s.window, wanted);
        static const bool trace = env_set("TRACE_PAD");
        if (trace) {
            std::printf("[pad] pointer %s\n", wanted ? "captured" : "free");
            std::fflush(stdout);
        }
        // Cleared on capture and on release, so motion or held buttons from one mode do not carry
        // over into the other.
        s.mouse_buttons = 0;
        s.mouse_dx = s.mouse_dy = 0;
        if (wanted) s.pad.resync = true;
    }
    s.sample_pad(s.keyboard_focus);
    return !s.quit_requested;
}

// Takes a fresh sample between two calls of pump_events. SDL_PumpEvents updates SDL's device state
// but leaves the events queued, so handle_event still gets them later.
void VulkanRenderer::sample_pad() {
    if (impl_ == nullptr || impl_->window == nullptr) return;
    SDL_PumpEvents();
    impl_->sample_pad((SDL_GetWindowFlags(impl_->window) & SDL_WINDOW_INPUT_FOCUS) != 0);
}

host::PadState VulkanRenderer::pad() const { return impl_ != nullptr ? impl_->pad.pad : host::PadState{}; }

// Reading resets the sum, so each movement is handed out once.
std::pair<float, float> VulkanRenderer::take_mouse_motion() {
    if (impl_ == nullptr) return {0.0f, 0.0f};
    const std::pair<float, float> motion{impl_->mouse_dx, impl_->mouse_dy};
    impl_->mouse_dx = impl_->mouse_dy = 0;
    return motion;
}

// Also resets on reading, but the unit is fractions of the window's height, unlike the mouse's.
std::pair<float, float> VulkanRenderer::take_touch_motion() {
    if (impl_ == nullptr) return {0.0f, 0.0f};
    const std::pair<float, float> motion{impl_->touch_dx, impl_->touch_dy};
    impl_->touch_dx = impl_->touch_dy = 0;
    return motion;
}

bool VulkanRenderer::take_touch_menu() { return impl_ != nullptr && impl_->touch.take_menu(); }

bool VulkanRenderer::touch_controls_visible() const {
    return impl_ != nullptr && impl_->touch_used && impl_->pad.game_input && settings::current().touch_controls;
}

// Brings the layout up to date before handing it out. The pointer refers to the renderer's own
// object and must not outlive it.
const input::touch::Controls* VulkanRenderer::touch_controls() const {
    if (impl_ == nullptr) return nullptr;
    impl_->update_touch_layout();
    return &impl_->touch;
}

bool VulkanRenderer::mouse_captured() const { return impl_ != nullptr && impl_->captured; }

void VulkanRenderer::set_game_input(bool on) {
    if (impl_ == nullptr) return;
    // Fingers still down are let go first, so no touch control stays held while the interface has
    // the input.
    if (!on) impl_->release_touch();
    impl_->pad.set_game_input(on);
}

// Takes effect at the next pump_events, which compares the wanted capture with the present one.
void VulkanRenderer::set_pointer_free(bool free) {
    if (impl_ != nullptr) impl_->pointer_free = free;
}

void VulkanRenderer::set_scripted_input(bool on) {
    if (impl_ != nullptr) impl_->scripted_input = on;
}

void VulkanRenderer::set_scripted_key(int scancode, bool down) {
    // The range is tested before the cast, since a negative code would turn into a huge unsigned
    // one.
    if (impl_ != nullptr && scancode >= 1 && scancode <= 511) impl_->pad.set_scripted_key(uint32_t(scancode), down);
}

void VulkanRenderer::set_event_hook(std::function<bool(const SDL_Event&)> hook) {
    if (impl_ != nullptr) impl_->event_hook = std::move(hook);
}

// Sets the same flag as closing the window; pump_events then returns false.
void VulkanRenderer::request_quit() {
    if (impl_ != nullptr) impl_->quit_requested = true;
}

SDL_Gamepad* VulkanRenderer::gamepad() const { return impl_ != nullptr ? impl_->pad.gamepad : nullptr; }

}  // namespace halvard::gpu
