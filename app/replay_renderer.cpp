/*
 * Registers a maker that builds, on each call, an adapter forwarding the replay's renderer calls
 * to a VulkanRenderer it owns.
 */
#include "app/replay_renderer.h"

#include <memory>

#include "game/replay/replay_target.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace skelda_app {
namespace {

class VulkanReplayRenderer : public skelda::replay::ReplayRenderer {
public:
    bool initialize(const std::string& window_title, std::string& error) override {
        // Only the title is set; the other fields keep their RendererConfig defaults.
        halvard::gpu::RendererConfig config;
        config.window_title = window_title;
        return renderer_.initialize(config, error);
    }
    uint64_t target_size() const override { return renderer_.target_size(); }
    // The scale the recording was drawn at, in place of the settings' own.
    void set_internal_scale(uint32_t scale) override { renderer_.set_internal_scale(scale); }
    void present(uint32_t frame_buffer) override { renderer_.present(frame_buffer); }
    void pump_events() override { renderer_.pump_events(); }
    // The adapter keeps ownership: the pointer is good only while this object lives.
    halvard::gpu::VulkanRenderer* renderer() override { return &renderer_; }

private:
    halvard::gpu::VulkanRenderer renderer_;
};

}  // namespace

void install_replay_renderer() {
    // The maker leaves its error string unused; setup failures come later, from initialize().
    skelda::replay::set_replay_renderer_maker(
        [](std::string&) -> std::unique_ptr<skelda::replay::ReplayRenderer> {
            return std::make_unique<VulkanReplayRenderer>();
        });
}

}  // namespace skelda_app
