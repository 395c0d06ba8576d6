#pragma once
// The window shell: the host's window onto the game. It owns the window (or
// none), turns host events into the guest pad, shows each flipped frame,
// presents in-between frames while the kernel idles and hosts the in-game
// interface. Everything reaches a shell through this interface, on the main
// thread only. Operations a shell cannot honour are no-ops; queries then
// answer the neutral value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/gpu/ge_backend.h"
#include "kit/host/pad_state.h"
#include "kit/settings/settings.h"

union SDL_Event;
struct SDL_Gamepad;
struct SDL_Window;
struct ImDrawData;

namespace halvard::input::touch {
struct Controls;
}

namespace halvard::host {

struct ShellConfig {
    // SKELDA_WINDOW_TITLE when set and not empty; windowed shells use the
    // profile's title when this is empty.
    std::string window_title;
    // Captures the current game frame through the GE backend in use; false
    // when there is none or it fails.
    std::function<bool(const std::string& path)> capture_frame;
};

struct PointerMotion {
    float dx = 0.0f;
    float dy = 0.0f;
};

using PresentClock = std::chrono::steady_clock;
using EventHook = std::function<bool(const SDL_Event&)>;

class Shell {
public:
    virtual ~Shell() = default;

    // The registry name: "headless", "vulkan" or "metal".
    virtual const char* name() const = 0;
    // Brings the shell up once; on false `error` says why.
    virtual bool initialize(const ShellConfig& config, std::string& error) = 0;
    virtual bool available() const = 0;
    virtual bool has_window() const = 0;
    // Handles pending host events; false means quit.
    virtual bool pump_events() = 0;
    virtual void sample_pad() = 0;
    // The last sample; neutral when there is none or game input is off.
    virtual PadState pad() const = 0;
    // Accumulated since the last call, which resets it.
    virtual PointerMotion take_mouse_motion() = 0;
    virtual PointerMotion take_touch_motion() = 0;
    virtual bool take_touch_menu() = 0;
    virtual bool touch_controls_visible() const = 0;
    // Not null while the shell is available.
    virtual const input::touch::Controls* touch_controls() const = 0;
    virtual void set_game_input(bool on) = 0;
    virtual void set_pointer_free(bool free) = 0;
    // An input script presses or releases a key by SDL scancode (1 to 511).
    virtual void set_scripted_key(int scancode, bool down) = 0;
    virtual void set_scripted_input(bool on) = 0;
    // The interface's event handler; true consumes the event.
    virtual void set_event_hook(EventHook hook) = 0;
    virtual SDL_Gamepad* gamepad() const = 0;
    virtual SDL_Window* window() const = 0;
    // Shows the frame the backend handed over for the guest frame buffer;
    // target is the real time the frame belongs to (absent when not paced).
    // Returns whether a picture was shown.
    virtual bool present(const gpu::PresentImage& image, uint32_t framebuffer,
                         std::optional<PresentClock::time_point> target) = 0;
    virtual void present_due() = 0;
    // May present in-between frames; returns no later than the deadline.
    virtual void present_until(PresentClock::time_point deadline) = 0;
    virtual void pause_interpolation() = 0;
    virtual void set_fast_forward(bool on) = 0;
    virtual void hold_frame(bool hold) = 0;
    // Saves what the window shows (the game frame, without a window) at the next present.
    virtual void capture_window(const std::string& path) = 0;
    virtual float game_aspect() const = 0;
    virtual float display_refresh() const = 0;
    virtual double frame_rate_now() const = 0;
    virtual void set_frame_rate(settings::FrameRate rate) = 0;
    virtual void set_frame_rate_auto(bool on) = 0;
    virtual void set_window_scale(uint32_t multiple) = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual void set_present_mode(settings::PresentMode mode) = 0;
    virtual bool supports_present_mode(settings::PresentMode mode) const = 0;
    virtual void set_aspect(settings::Aspect aspect) = 0;
    virtual void set_sharp_screen(bool on) = 0;
    virtual void set_perf_overlay(bool on) = 0;
    virtual std::string device_name() const = 0;
    virtual bool supports_frame_rate() const { return true; }
    virtual bool supports_perf_overlay() const { return true; }
    virtual bool supports_aspect(settings::Aspect) const { return true; }
    virtual bool supports_touch_controls() const { return true; }
    // name() with an ASCII lower-case first letter raised: "Headless", "Vulkan".
    virtual std::string display_name() const;
    // Called once with the interface's Dear ImGui context current and its fonts added: the
    // shell sets up its renderer backend (the interface sets up the SDL3 platform backend
    // unless the shell already did). On false `error` says why.
    virtual bool initialize_ui(std::string& error) = 0;
    // Before each interface frame: the renderer backend's part of the frame start.
    virtual void begin_ui_frame() = 0;
    // The frame's draw lists (and the font atlas's texture requests) for the next present.
    virtual void set_ui_draw_data(ImDrawData* data) = 0;
    // The interface alone, or over the last game picture.
    virtual void present_ui(bool with_game) = 0;
};

}  // namespace halvard::host
