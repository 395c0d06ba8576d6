#pragma once
// The Vulkan window renderer a shell draws with: only the Vulkan shell has one. The Vulkan
// library sits above this one, so it fills the lookup when its shell registers.

namespace halvard::gpu {
class VulkanRenderer;
}

namespace halvard::host {

class Shell;

// The shell's Vulkan renderer, or null (also for a null shell and before any lookup is set).
gpu::VulkanRenderer* vulkan_renderer(const Shell* shell);

using VulkanRendererLookup = gpu::VulkanRenderer* (*)(const Shell& shell);
void set_vulkan_renderer_lookup(VulkanRendererLookup lookup);

}  // namespace halvard::host
