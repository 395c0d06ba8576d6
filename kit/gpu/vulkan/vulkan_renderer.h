#pragma once
// The renderer of the Vulkan window: an SDL window, the Vulkan device and swapchain, render
// targets at the internal resolution, one pipeline per draw state (kept across runs), the
// draw programs and the GPU diagnostics. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kit/gpu/ge_backend.h"
#include "kit/host/pad_state.h"
#include "kit/settings/settings.h"

union SDL_Event;
struct ImDrawData;
struct SDL_Gamepad;
struct SDL_Window;

namespace corvane {
class GuestMemory;
}

namespace halvard::input::touch {
struct Controls;
}

namespace halvard::gpu {

struct RendererConfig {
    std::string window_title;
};

// The game profile's application name: the Vulkan shell's default window title.
std::string default_window_title();

class VulkanRenderer {
public:
    struct Impl;

    // The game camera the presents follow, as the frame presentation fills it.
    struct Camera {
        uint8_t valid = 0;
        float yaw = 0;        // degrees
        float pitch = 0;      // degrees
        float yaw_change = 0; // since the previous frame, wrapped into -180..180
        float eye[3] = {0, 0, 0};
        float matrix[16] = {};
    };

    VulkanRenderer();
    ~VulkanRenderer();
    VulkanRenderer(const VulkanRenderer&) = delete;
    VulkanRenderer& operator=(const VulkanRenderer&) = delete;

    // Brings everything up; on false `error` names the failed step (what was made stays
    // until shutdown).
    bool initialize(const RendererConfig& config, std::string& error);
    // Releases everything; the renderer can be initialised again.
    void shutdown();

    bool available() const;
    bool quit_requested() const;
    uint64_t frames_presented() const;
    uint64_t draws_submitted() const;
    // A copy of the camera record; all zero without state.
    Camera camera() const;

    // Fill becomes original when the game profile has no view-aspect hook.
    static settings::Aspect usable_aspect(settings::Aspect aspect);

    SDL_Window* window() const;
    std::string device_name() const;
    // target_extent as width | height << 32.
    uint64_t target_size() const;

    // Display settings while playing. Size changes asked for here resize the render targets
    // at once (outside an open frame); the window's own size changes wait until they settle.
    void set_internal_scale(uint32_t scale);
    void set_window_scale(uint32_t scale);
    void set_fullscreen(bool on);
    void set_present_mode(settings::PresentMode mode);
    bool supports_present_mode(settings::PresentMode mode) const;
    void set_aspect(settings::Aspect aspect);
    static bool supports_fill();
    float game_aspect() const;
    void set_sharp_screen(bool sharp);
    void set_sharp_textures(bool sharp);
    void set_perf_overlay(bool shown);
    // Texture packs: on, off, reload and hold apply at the next frame start.
    void set_texture_pack(bool on);
    void reload_texture_pack();
    void hold_texture_pack(bool hold);
    bool texture_pack_held() const;
    std::string texture_pack_status() const;
    std::string texture_pack_folder() const;
    // Keeps showing a copy of the current picture (while a menu is open) until released.
    void hold_frame(bool hold);
    bool frame_held() const;

    // The Dear ImGui interface: set-up on the window (an interface context must be current),
    // its frames, and its own present, alone or over the shown game picture.
    bool initialize_ui(std::string& error);
    void shutdown_ui();
    void begin_ui_frame();
    void set_ui_draw_data(ImDrawData* data);
    void present_ui(bool over_game);

    // Shows a picture the CPU made (RGBA, rows row_length pixels apart) in the target of
    // this guest address, scaled to its size.
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t row_length);

    // Starts recording a frame (nothing when one is open or the renderer is down).
    void begin_frame();
    // Asks the next present to write the window's picture as a BMP file.
    void capture_window(const std::string& path);
    bool gpu_decode() const;
    bool check_gpu_decode() const;

    // Write-back to guest memory: the frame presented a flip ago; at once the target holding
    // an address (before a block transfer reads it); the depth of a target (true when stored).
    void write_back_frame(corvane::GuestMemory& memory);
    void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory);
    bool write_back_depth(uint32_t frame_address, uint32_t depth_address, uint32_t depth_stride,
                          corvane::GuestMemory& memory, const char* reason);
    // A GE display list begins: textures are looked up afresh.
    void begin_display_list();
    // Draws one GE draw into its target.
    void submit(const DrawCall& call, const corvane::GuestMemory& memory);
    // Ends the frame and shows the target of the frame buffer the game flipped to; true when
    // the picture was presented by this call.
    bool present(uint32_t address, std::optional<std::chrono::steady_clock::time_point> target = std::nullopt);
    // Pacing: the kernel's idle time lets due in-between presents out; frame-rate controls.
    void present_due();
    void present_until(std::chrono::steady_clock::time_point deadline);
    void pause_interpolation();
    void set_fast_forward(bool on);
    void set_frame_rate(settings::FrameRate rate);
    void set_frame_rate_auto(bool on);
    float display_refresh() const;
    double frame_rate_now() const;

    // The target a flip to this address would show, as the backend hands it to the shell.
    PresentImage display_image(uint32_t address) const;
    // The shown picture as a BMP file.
    bool capture_frame(const std::string& path);
    // Every drawn render target in VRAM at its own size.
    std::vector<GeBackend::TargetPicture> target_pictures();

    // Window events and input.
    bool pump_events();
    void sample_pad();
    host::PadState pad() const;
    std::pair<float, float> take_mouse_motion();
    std::pair<float, float> take_touch_motion();
    bool take_touch_menu();
    bool touch_controls_visible() const;
    const input::touch::Controls* touch_controls() const;
    bool mouse_captured() const;
    void set_game_input(bool on);
    void set_pointer_free(bool free);
    void set_scripted_input(bool on);
    void set_scripted_key(int scancode, bool down);
    void set_event_hook(std::function<bool(const SDL_Event&)> hook);
    void request_quit();
    SDL_Gamepad* gamepad() const;

    // The private state, for the renderer's own parts and its tests.
    Impl* state() const { return impl_; }

private:
    Impl* impl_ = nullptr;
};

}  // namespace halvard::gpu
