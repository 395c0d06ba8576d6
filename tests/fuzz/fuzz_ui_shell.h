#pragma once
// The shell the interface's fuzz targets attach the layer to: a hidden window of SDL's
// offscreen video driver, no renderer (texture requests are answered at once), and every
// other call doing nothing.

#include "kit/host/shell.h"
#include "kit/ui/layer.h"
#include "kit/ui/texture_requests.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdlib>
#include <string>

namespace fuzz {

class FuzzShell : public halvard::host::Shell {
public:
    SDL_Window* window_ = nullptr;
    const char* name() const override { return "fuzz"; }
    bool initialize(const halvard::host::ShellConfig&, std::string&) override { return true; }
    bool available() const override { return true; }
    bool has_window() const override { return true; }
    bool pump_events() override { return true; }
    void sample_pad() override {}
    halvard::host::PadState pad() const override { return {}; }
    halvard::host::PointerMotion take_mouse_motion() override { return {}; }
    halvard::host::PointerMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() const override { return false; }
    const halvard::input::touch::Controls* touch_controls() const override { return nullptr; }
    void set_game_input(bool) override {}
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(halvard::host::EventHook) override {}
    SDL_Gamepad* gamepad() const override { return nullptr; }
    SDL_Window* window() const override { return window_; }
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
    bool initialize_ui(std::string&) override {
        ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        return true;
    }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData* data) override { halvard::ui::answer_texture_requests(data); }
    void present_ui(bool) override {}
};

// The one shell of the process, made on first use with the layer attached to it; the data
// folder is set only where the environment names none.
inline FuzzShell& open_ui_shell(const char* data_dir, int width, int height) {
    static FuzzShell* instance = [&] {
        setenv("SKELDA_DATA_DIR", data_dir, 0);
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
        auto* s = new FuzzShell;
        s->window_ = SDL_CreateWindow("fuzz", width, height, SDL_WINDOW_HIDDEN);
        halvard::ui::layer_clock().sleep_ns = nullptr;
        halvard::ui::Layer::get().attach(*s);
        return s;
    }();
    return *instance;
}

}  // namespace fuzz
