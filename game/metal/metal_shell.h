#pragma once
// The window shell that shows the Metal backend's picture: an SDL window whose Metal view
// receives, at every flip, the backend's texture drawn with a blit shader of its own,
// the performance overlay and the interface. It samples the pad, captures the pointer
// for the camera, writes window captures and paces presents to the display.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/metal/layer/metal_layer.h"
#include "kit/host/sdl_pad.h"
#include "kit/host/shell.h"

namespace skelda::host {

namespace layer = skelda::metal::layer;
using ShellClock = std::function<std::chrono::steady_clock::time_point()>;

// The viewport of the picture in a W x H drawable and whether it is sampled nearest.
struct PictureViewport {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool nearest = false;
};
PictureViewport picture_viewport(uint32_t drawable_width, uint32_t drawable_height, bool original_aspect,
                                 uint32_t picture_width, uint32_t picture_height, bool sharp_screen);

// Seconds after now to show a picture whose frame belongs to `target`: one vblank period
// after it, or 0 (at once) when that has passed or lies more than 1.5 periods ahead.
double pace_delay(std::chrono::steady_clock::time_point target, std::chrono::steady_clock::time_point now,
                  uint64_t period_us);

// "960x544 points, 1920x1088 pixels, 2x".
std::string window_description(int points_width, int points_height, uint32_t pixels_width, uint32_t pixels_height,
                               float density);

class MetalShell final : public halvard::host::Shell {
public:
    explicit MetalShell(ShellClock clock = {});
    ~MetalShell() override;

    const char* name() const override { return "metal"; }
    bool initialize(const halvard::host::ShellConfig& config, std::string& error) override;
    bool available() const override { return up; }
    bool has_window() const override { return window_ != nullptr; }
    bool pump_events() override;
    void sample_pad() override;
    halvard::host::PadState pad() const override { return pad_.pad; }
    halvard::host::PointerMotion take_mouse_motion() override;
    halvard::host::PointerMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() const override { return false; }
    const halvard::input::touch::Controls* touch_controls() const override;
    void set_game_input(bool on) override;
    void set_pointer_free(bool free) override { pointer_free = free; }
    void set_scripted_key(int scancode, bool down) override;
    void set_scripted_input(bool on) override { scripted_input = on; }
    void set_event_hook(halvard::host::EventHook hook) override { event_hook = std::move(hook); }
    SDL_Gamepad* gamepad() const override { return pad_.gamepad; }
    SDL_Window* window() const override { return window_; }
    bool present(const halvard::gpu::PresentImage& image, uint32_t framebuffer,
                 std::optional<halvard::host::PresentClock::time_point> target) override;
    void present_due() override {}
    void present_until(halvard::host::PresentClock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool on) override;
    void hold_frame(bool hold) override;
    void capture_window(const std::string& path) override;
    float game_aspect() const override;
    float display_refresh() const override { return refresh_hz; }
    double frame_rate_now() const override { return static_cast<double>(present_times.size()); }
    void set_frame_rate(halvard::settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(uint32_t scale) override;
    void set_fullscreen(bool on) override;
    void set_present_mode(halvard::settings::PresentMode mode) override;
    bool supports_present_mode(halvard::settings::PresentMode mode) const override;
    void set_aspect(halvard::settings::Aspect aspect) override;
    void set_sharp_screen(bool on) override { sharp_screen = on; }
    void set_perf_overlay(bool on) override { overlay_shown = on; }
    std::string device_name() const override;
    bool supports_frame_rate() const override { return false; }
    bool supports_perf_overlay() const override { return true; }
    bool supports_aspect(halvard::settings::Aspect) const override { return true; }
    bool supports_touch_controls() const override { return false; }
    std::string display_name() const override { return "Metal"; }
    bool initialize_ui(std::string& error) override;
    void begin_ui_frame() override;
    void set_ui_draw_data(ImDrawData* data) override { ui_draw_data = data; }
    void present_ui(bool over_game) override;

    // The members, in the order they are made.
    bool up = false;
    bool quit = false;
    SDL_Window* window_ = nullptr;
    std::unique_ptr<layer::View> view;
    std::shared_ptr<layer::DisplayLayer> display_layer;
    std::shared_ptr<layer::Device> device;
    std::shared_ptr<layer::CommandQueue> queue;
    std::shared_ptr<layer::RenderPipeline> blit_pipeline;
    std::shared_ptr<layer::Sampler> nearest_sampler, linear_sampler;
    std::shared_ptr<layer::CommandBuffer> last_commands;
    halvard::host::SdlPad pad_;
    halvard::host::EventHook event_hook;
    bool pointer_captured = false;
    bool pointer_free = false;
    bool scripted_input = false;
    uint32_t mouse_buttons = 0;
    float mouse_motion[2] = {0, 0};
    std::shared_ptr<layer::Texture> picture, held_picture;
    bool holding = false;
    std::shared_ptr<layer::Texture> upload_texture;
    uint64_t presents = 0;
    bool fast_forward = false;
    std::chrono::steady_clock::time_point last_fast_present{};
    std::deque<std::chrono::steady_clock::time_point> present_times;
    double shown_drawable[2] = {0, 0};
    halvard::settings::PresentMode present_mode = halvard::settings::PresentMode::vsync;
    halvard::settings::Aspect aspect = halvard::settings::Aspect::original;
    bool sharp_screen = false;
    float refresh_hz = 0;
    bool pace = true;
    std::vector<std::string> capture_paths;
    std::shared_ptr<layer::Buffer> capture_buffer;
    bool overlay_shown = false;
    std::vector<uint32_t> overlay_pixels;
    uint64_t overlay_index = 0;
    std::shared_ptr<layer::Texture> overlay_textures[2];
    std::shared_ptr<layer::CommandBuffer> overlay_commands[2];
    bool ui_ready = false;
    layer::RenderPassDescriptor ui_pass;
    ImDrawData* ui_draw_data = nullptr;

    // Whether the last drawn frame drew the overlay (for checks).
    bool overlay_drawn = false;

private:
    struct PresentTrace {
        bool on = false;
        uint64_t flip = 0;
        std::chrono::steady_clock::time_point start;
        double start_media = 0;
        double drawable_ms = 0;
    };
    std::chrono::steady_clock::time_point now() const;
    void sync_drawable_size();
    void report_display_info();
    std::string describe_window() const;
    bool draw_and_present(const std::shared_ptr<layer::Texture>& shown, const double clear[3], bool overlay_allowed,
                          PresentTrace* trace, double present_time);
    void update_pointer_capture();
    bool occluded() const;

    ShellClock clock_;
};

// Appends "metal" to the shell registry.
void register_metal_shell();
std::unique_ptr<halvard::host::Shell> make_metal_shell(ShellClock clock = {});

}  // namespace skelda::host
