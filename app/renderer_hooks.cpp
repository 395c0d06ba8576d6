#include "app/renderer_hooks.h"

#include "kit/gpu/present_pacing.h"
#include "kit/gpu/texture_pack/texture_pack_location.h"
#include "kit/gpu/texture_pack/texture_pack_renderer.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"
#include "kit/host/media_bringup.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/menu_renderer.h"

namespace skelda_app {

namespace {

using halvard::gpu::VulkanRenderer;

// The renderer of the window in use; null under another shell or before the bring-up.
VulkanRenderer* renderer() { return halvard::active_renderer(); }

}  // namespace

void wire_renderer_controls() {
    halvard::ui::RendererControls& controls = halvard::ui::renderer_controls();
    controls.usable_aspect = VulkanRenderer::usable_aspect;
    controls.supports_fill = VulkanRenderer::supports_fill;
    controls.set_sharp_textures = [](bool on) {
        if (VulkanRenderer* r = renderer()) r->set_sharp_textures(on);
    };
    controls.set_texture_pack = [](bool on) {
        if (VulkanRenderer* r = renderer()) r->set_texture_pack(on);
    };
    controls.texture_pack_status = []() -> std::string {
        VulkanRenderer* r = renderer();
        return r != nullptr ? r->texture_pack_status() : std::string();
    };
    // Where the renderer looks for the pack, the environment's folder included.
    controls.texture_pack_folder = []() -> std::string {
        if (VulkanRenderer* r = renderer()) return r->texture_pack_folder();
        const char* disc_id = halvard::game().disc_id;
        try {
            return halvard::install::path_to_utf8(halvard::gpu::texture_pack_location(
                halvard::gpu::textures_root(), disc_id != nullptr ? disc_id : "",
                halvard::settings::current().texture_pack_folder).folder);
        } catch (const std::exception&) {
            return std::string("textures/") + (disc_id != nullptr ? disc_id : "");
        }
    };
    // The game's rate as the renderer's present pacing keeps it (the kernel's vblank period and
    // the game's vblanks per frame); without the renderer, the profile's.
    controls.game_rate = []() -> halvard::ui::GameRate {
        if (renderer() == nullptr) {
            const uint32_t vblanks = halvard::game().vblanks_per_frame < 1 ? 1 : halvard::game().vblanks_per_frame;
            return {1000980.0 / 16683.0 / vblanks, vblanks};
        }
        const int32_t vblanks = halvard::gpu::pacing::game_frame_vblanks();
        return {halvard::gpu::pacing::game_rate(), static_cast<uint32_t>(vblanks < 1 ? 1 : vblanks)};
    };
}

}  // namespace skelda_app
