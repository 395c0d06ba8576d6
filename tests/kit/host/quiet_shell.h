/*
 * Gives tests a complete implementation of the shell interface with fixed answers and no state, so
 * its calls do not affect each other and may come in any order. Starting the shell and pumping
 * events report success, while presenting and starting the UI report failure. Code under test can
 * therefore run through its normal start without a device.
 */
#pragma once
// A shell whose every call does nothing and answers the least: no window, no pad, no
// presents. Test stand-ins derive from it and override only the calls they watch.

#include <optional>
#include <string>

#include "kit/host/shell.h"

namespace host_test {

// The supports_ calls other than the one for present modes are not overridden, so they keep the
// answers of Shell itself.
class QuietShell : public halvard::host::Shell {
public:
    const char* name() const override { return "quiet"; }
    // Succeeds without writing to the error string, although available() stays false afterwards.
    bool initialize(const halvard::host::ShellConfig&, std::string&) override { return true; }
    bool available() const override { return false; }
    bool has_window() const override { return false; }
    // True on every call, so a loop that runs on this answer needs another way to end.
    bool pump_events() override { return true; }
    void sample_pad() override {}
    halvard::host::PadState pad() const override { return {}; }
    halvard::host::PointerMotion take_mouse_motion() override { return {}; }
    halvard::host::PointerMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() const override { return false; }
    // Null here, as for gamepad() and window(), so callers have to check before they use the
    // pointer.
    const halvard::input::touch::Controls* touch_controls() const override { return nullptr; }
    void set_game_input(bool) override {}
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(halvard::host::EventHook) override {}
    SDL_Gamepad* gamepad() const override { return nullptr; }
    SDL_Window* window() const override { return nullptr; }
    // Ignores the image and the time and reports that nothing was shown.
    bool present(const halvard::gpu::PresentImage&, uint32_t,
                 std::optional<halvard::host::PresentClock::time_point>) override {
        return false;
    }
    void present_due() override {}
    void present_until(halvard::host::PresentClock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool) override {}
    void hold_frame(bool) override {}
    void capture_window(const std::string&) override {}
    // Zero, like the two rates below, so a caller must not divide by it unchecked.
    float game_aspect() const override { return 0.0f; }
    float display_refresh() const override { return 0.0f; }
    double frame_rate_now() const override { return 0.0; }
    void set_frame_rate(halvard::settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(uint32_t) override {}
    void set_fullscreen(bool) override {}
    void set_present_mode(halvard::settings::PresentMode) override {}
    bool supports_present_mode(halvard::settings::PresentMode) const override { return false; }
    void set_aspect(halvard::settings::Aspect) override {}
    void set_sharp_screen(bool) override {}
    void set_perf_overlay(bool) override {}
    std::string device_name() const override { return {}; }
    // Unlike initialize, this fails, and it leaves the error string as it was.
    bool initialize_ui(std::string&) override { return false; }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData*) override {}
    void present_ui(bool) override {}
};

}  // namespace host_test
