// The lookup stays empty until the Vulkan shell registers: every shell then answers none,
// and a backend that needs the renderer is refused by the media bring-up.

#include "kit/host/shell_renderer.h"

namespace halvard::host {
namespace {

VulkanRendererLookup& lookup_slot() {
    static VulkanRendererLookup lookup = nullptr;
    return lookup;
}

}  // namespace

gpu::VulkanRenderer* vulkan_renderer(const Shell* shell) {
    if (shell == nullptr || lookup_slot() == nullptr) return nullptr;
    return lookup_slot()(*shell);
}

void set_vulkan_renderer_lookup(VulkanRendererLookup lookup) { lookup_slot() = lookup; }

}  // namespace halvard::host
