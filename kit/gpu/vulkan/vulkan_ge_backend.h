/*
 * Passes GE backend calls on to a borrowed VulkanRenderer, with almost no logic of its own.
 * initialize stores the pointer and shutdown forgets it, while the renderer lives on. The
 * counters, the size and decode queries, begin_display_list and set_internal_scale accept a null
 * pointer and answer with a default or do nothing. Drawing, the framebuffer and depth copies,
 * uploads, presenting and captures use the pointer unchecked, so they need a successful initialize
 * first and must not follow shutdown.
 */
#pragma once
// The Vulkan GE backend ("vulkan"): draws with the window shell's renderer, which it never owns.

#include <memory>

#include "kit/gpu/ge_backend.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace halvard::gpu {

inline constexpr const char* kVulkanBackendName = "vulkan";
inline constexpr const char* kVulkanBackendDescription = "the Vulkan renderer's draw path (needs the window)";

class VulkanGeBackend : public GeBackend {
public:
    bool needs_renderer() const override { return true; }
    bool initialize(const BackendConfig& config, std::string& error) override;
    // Drops the pointer without calling the renderer, whose own shutdown belongs to its owner.
    void shutdown() override { renderer_ = nullptr; }
    void begin_frame() override {}
    void begin_display_list() override {
        if (renderer_ != nullptr) renderer_->begin_display_list();
    }
    bool gpu_decode() const override { return renderer_ != nullptr && renderer_->gpu_decode(); }
    bool check_gpu_decode() const override { return renderer_ != nullptr && renderer_->check_gpu_decode(); }
    void submit(const DrawCall& draw, const corvane::GuestMemory& memory) override { renderer_->submit(draw, memory); }
    // The copy the front end makes next reads the drawn pixels.
    void block_transfer(const BlockTransfer& transfer, corvane::GuestMemory& memory) override {
        renderer_->read_back_framebuffer(transfer.source_address, memory);
    }
    void write_back_frame(corvane::GuestMemory& memory) override { renderer_->write_back_frame(memory); }
    void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) override {
        renderer_->read_back_framebuffer(address, memory);
    }
    bool write_back_depth(uint32_t frame, uint32_t depth, uint32_t stride, corvane::GuestMemory& memory,
                          const char* reason) override {
        return renderer_->write_back_depth(frame, depth, stride, memory, reason);
    }
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override {
        renderer_->upload_frame(address, pixels, width, height, stride);
    }
    PresentImage present_image(uint32_t frame_buffer) override { return renderer_->display_image(frame_buffer); }
    bool capture_frame(const std::string& path) override { return renderer_->capture_frame(path); }
    std::vector<TargetPicture> target_pictures() override { return renderer_->target_pictures(); }
    uint64_t draws_submitted() const override { return renderer_ ? renderer_->draws_submitted() : 0; }
    uint64_t frames_presented() const override { return renderer_ ? renderer_->frames_presented() : 0; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override {
        if (renderer_ != nullptr) renderer_->set_internal_scale(scale);
    }
    uint64_t target_size() const override {
        // Width sits in the low 32 bits and height in the high 32. This is the unscaled 480 x 272,
        // the same answer VulkanRenderer::target_size gives when it has no state.
        return renderer_ ? renderer_->target_size() : (480 | uint64_t{272} << 32);
    }

private:
    // Borrowed: set by initialize after its availability check, null before that and after
    // shutdown.
    VulkanRenderer* renderer_ = nullptr;
};

// Registers "vulkan" in the GE backend registry.
void register_vulkan_backend();

}  // namespace halvard::gpu
