#include "kit/gpu/vulkan/vulkan_shell.h"

#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/host/shell_registry.h"
#include "kit/host/shell_renderer.h"

namespace halvard::gpu {

VulkanShell::VulkanShell() : renderer_(std::make_unique<VulkanRenderer>()) {}

VulkanShell::~VulkanShell() = default;

bool VulkanShell::initialize(const host::ShellConfig& config, std::string& error) {
    RendererConfig renderer_config;
    renderer_config.window_title = config.window_title.empty() ? default_window_title() : config.window_title;
    return renderer_->initialize(renderer_config, error);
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
    if (image.kind == PresentImage::cpu_pixels && image.pixels != nullptr) ++uploads_;
    return renderer_->present(framebuffer, target);
}

float VulkanShell::display_refresh() const {
    const VulkanRenderer::Impl* s = renderer_->state();
    return s != nullptr ? s->display_refresh : 0.0f;
}

bool VulkanShell::initialize_ui(std::string& error) {
    error = "the interface drawing of the Vulkan window is not available yet";
    return false;
}

void register_vulkan_shell() {
    host::register_shell(kVulkanShellName, [] { return std::make_unique<VulkanShell>(); }, kVulkanShellDescription);
    host::set_vulkan_renderer_lookup([](const host::Shell& shell) -> VulkanRenderer* {
        auto* vulkan = dynamic_cast<const VulkanShell*>(&shell);
        return vulkan != nullptr ? &const_cast<VulkanShell*>(vulkan)->renderer() : nullptr;
    });
}

}  // namespace halvard::gpu
