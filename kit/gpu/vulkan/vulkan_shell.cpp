/*
 * Adapts the Vulkan renderer to the host's shell interface and registers it there by name. The
 * shell creates its renderer on construction, but the window and device come up only in
 * initialize, which then publishes the texture pack operations through a global pointer. Frames
 * drawn by the GPU go straight to present, while pictures made by the CPU are first uploaded into
 * the target of the same address.
 */
#include "kit/gpu/vulkan/vulkan_shell.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/host/shell_registry.h"
#include "kit/host/shell_renderer.h"

namespace halvard::gpu {

VulkanShell::VulkanShell() : renderer_(std::make_unique<VulkanRenderer>()) {}

VulkanShell::~VulkanShell() {
    // Clears the global pointer only while it still names this shell's object, so another
    // registration survives. Without this it would dangle once the members are destroyed.
    if (pack_operations_ != nullptr && texture_pack_renderer() == pack_operations_.get())
        set_texture_pack_renderer(nullptr);
}

bool VulkanShell::initialize(const host::ShellConfig& config, std::string& error) {
    RendererConfig renderer_config;
    renderer_config.window_title = config.window_title.empty() ? default_window_title() : config.window_title;
    if (!renderer_->initialize(renderer_config, error)) return false;
    // Made once and kept when initialize runs again, so the registered address stays the same.
    if (pack_operations_ == nullptr) pack_operations_ = std::make_unique<RendererPackOperations>(*renderer_);
    set_texture_pack_renderer(pack_operations_.get());
    return true;
}

host::PointerMotion VulkanShell::take_mouse_motion() {
    const auto [dx, dy] = renderer_->take_mouse_motion();
    return {dx, dy};
}

host::PointerMotion VulkanShell::take_touch_motion() {
    const auto [dx, dy] = renderer_->take_touch_motion();
    return {dx, dy};
}

bool VulkanShell::present(const PresentImage& image, uint32_t framebuffer,
                          std::optional<host::PresentClock::time_point> target) {
    // CPU rows are passed as tightly packed: a 480-pixel-wide image gets a row length of 480. The
    // upload must precede present, which shows the target at this address.
    if (image.kind == PresentImage::cpu_pixels && image.pixels != nullptr) {
        renderer_->upload_frame(framebuffer, image.pixels, image.width, image.height, image.width);
        ++uploads_;
    }
    return renderer_->present(framebuffer, target);
}

float VulkanShell::display_refresh() const {
    const VulkanRenderer::Impl* s = renderer_->state();
    // Gives 0 when the renderer has no state.
    return s != nullptr ? s->display_refresh : 0.0f;
}

bool VulkanShell::initialize_ui(std::string& error) {
    if (!ui_platform_ready_) {
        // A missing window, no current ImGui context and a failed backend start all end in the
        // same error text.
        if (renderer_->window() == nullptr || ImGui::GetCurrentContext() == nullptr ||
            !ImGui_ImplSDL3_InitForVulkan(renderer_->window())) {
            error = "ImGui_ImplSDL3_InitForVulkan failed";
            return false;
        }
        ui_platform_ready_ = true;
    }
    if (!renderer_->initialize_ui(error)) {
        // Undoes the platform half too, even if an earlier call set it up, so a retry starts from
        // the beginning.
        ImGui_ImplSDL3_Shutdown();
        ui_platform_ready_ = false;
        return false;
    }
    return true;
}

void register_vulkan_shell() {
    host::register_shell(kVulkanShellName, [] { return std::make_unique<VulkanShell>(); }, kVulkanShellDescription);
    host::set_vulkan_renderer_lookup([](const host::Shell& shell) -> VulkanRenderer* {
        // Shells of another type yield null, so callers must check the result.
        auto* vulkan = dynamic_cast<const VulkanShell*>(&shell);
        return vulkan != nullptr ? &const_cast<VulkanShell*>(vulkan)->renderer() : nullptr;
    });
}

}  // namespace halvard::gpu
