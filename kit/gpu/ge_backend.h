#pragma once
// The one interface through which everything the GE front end produces leaves: draws,
// block transfers and depth write-backs from the GE module, and each flip of the guest
// frame buffer from the display hub, which hands the returned picture to the window shell.
// Backends are interchangeable and made by name (kit/gpu/backend_registry.h). Every
// operation is called on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

class VulkanRenderer;

// The picture a backend returns for the frame buffer the game flips to.
struct PresentImage {
    enum Kind : uint8_t { nothing = 0, cpu_pixels = 1, vulkan_target = 2, metal_texture = 3 };
    uint8_t kind = nothing;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* pixels = nullptr;  // cpu_pixels: width x height RGBA bytes, owned by the backend
    uint64_t texture = 0;             // metal_texture: the texture object
};

// What a backend receives at initialisation.
struct BackendConfig {
    VulkanRenderer* renderer = nullptr;  // the shell's renderer, or none
    uint32_t internal_scale = 0;         // video.internal_scale: 0 follows the window
    bool sharp_textures = false;         // video.sharp_textures: nearest-texel sampling
};

class GeBackend {
public:
    virtual ~GeBackend() = default;

    // True when the backend can draw only with the window's Vulkan renderer.
    virtual bool needs_renderer() const { return false; }
    // Called once before any operation below; on false `error` says why it cannot run.
    virtual bool initialize(const BackendConfig& config, std::string& error) = 0;
    virtual void shutdown() = 0;
    // Once after a successful initialize, then at the end of every flip.
    virtual void begin_frame() = 0;
    // A display list starts; again after every block transfer copied completely.
    virtual void begin_display_list() = 0;
    // Read at the start of every display list: hand over raw guest vertex bytes.
    virtual bool gpu_decode() const { return false; }
    // Both raw bytes and decoded vertices, for comparison.
    virtual bool check_gpu_decode() const { return false; }
    // The draw and any raw pointers in it are valid only during the call.
    virtual void submit(const DrawCall& draw, const corvane::GuestMemory& memory) = 0;
    // Before the GE module copies the rectangle itself: a backend holding newer source
    // pixels than guest memory writes them there now.
    virtual void block_transfer(const BlockTransfer& transfer, corvane::GuestMemory& memory) = 0;
    virtual void write_back_frame(corvane::GuestMemory& memory) = 0;
    virtual void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) = 0;
    // 16-bit depth values, depth_width to a row; true when something was written.
    virtual bool write_back_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_width,
                                  corvane::GuestMemory& memory, const char* reason) = 0;
    // A CPU picture as the frame buffer's contents: height rows of stride RGBA pixels,
    // the first width of each shown.
    virtual void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride) = 0;
    virtual PresentImage present_image(uint32_t frame_buffer) = 0;
    // False when no file was written.
    virtual bool capture_frame(const std::string& path) = 0;
    virtual uint64_t draws_submitted() const = 0;
    virtual uint64_t frames_presented() const = 0;
    virtual bool supports_internal_scale() const { return false; }
    // 0 follows the window, n draws at n times 480x272.
    virtual void set_internal_scale(uint32_t) {}
    // Width in the low 32 bits, height in the high 32 bits.
    virtual uint64_t target_size() const = 0;
    // What each render target in VRAM holds, as a picture that the backend's upload_frame (with
    // a row length of its width) puts back into that target: a recording that starts after the
    // first frame begins with these pictures as uploads.
    struct TargetPicture {
        uint32_t address = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> rgba;  // width x height pixels, rows from the top
    };
    virtual std::vector<TargetPicture> target_pictures() { return {}; }
};

using BackendFactory = std::function<std::unique_ptr<GeBackend>()>;

// Appends the backend, or replaces the factory and description of the entry of that exact
// name, which keeps its place.
void register_backend(std::string name, BackendFactory factory, std::string description);

// Registers one backend when constructed; holds nothing.
struct BackendRegistration {
    BackendRegistration(const char* name, const char* description, BackendFactory factory);
};

}  // namespace halvard::gpu
