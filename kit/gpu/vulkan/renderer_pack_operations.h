#pragma once
// The Vulkan renderer's texture-pack operations as the texture-pack import asks for them:
// the shell registers one for its renderer while that renderer is up.

#include "kit/gpu/texture_pack/texture_pack_renderer.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace halvard::gpu {

class RendererPackOperations : public TexturePackRenderer {
public:
    explicit RendererPackOperations(VulkanRenderer& renderer) : renderer_(renderer) {}
    void set_texture_pack(bool on) override { renderer_.set_texture_pack(on); }
    std::string texture_pack_status() const override { return renderer_.texture_pack_status(); }
    void reload_texture_pack() override { renderer_.reload_texture_pack(); }
    void hold_texture_pack(bool hold) override { renderer_.hold_texture_pack(hold); }
    bool texture_pack_held() const override { return renderer_.texture_pack_held(); }

private:
    VulkanRenderer& renderer_;
};

}  // namespace halvard::gpu
