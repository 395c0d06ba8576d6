#pragma once
// The Vulkan window renderer a shell draws with: only the Vulkan shell has one.

namespace halvard::gpu {
class VulkanRenderer;
}

namespace halvard::host {

class Shell;

// The shell's Vulkan renderer, or null (also for a null shell).
gpu::VulkanRenderer* vulkan_renderer(const Shell* shell);

}  // namespace halvard::host
