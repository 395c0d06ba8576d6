#pragma once
// The renderer of the Vulkan window: an SDL window, the Vulkan device and swapchain, render
// targets at the internal resolution, one pipeline per draw state (kept across runs), the
// draw programs and the GPU diagnostics. Main thread only.

#include <cstdint>
#include <string>

#include "kit/settings/settings.h"

struct SDL_Window;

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

    // Starts recording a frame (nothing when one is open or the renderer is down).
    void begin_frame();
    // Asks the next present to write the window's picture as a BMP file.
    void capture_window(const std::string& path);
    bool gpu_decode() const;
    bool check_gpu_decode() const;

    // The private state, for the renderer's own parts and its tests.
    Impl* state() const { return impl_; }

private:
    Impl* impl_ = nullptr;
};

}  // namespace halvard::gpu
