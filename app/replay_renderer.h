#pragma once
// The window renderer of the GE replay tool's Vulkan backend: the VulkanRenderer behind the
// replay's own renderer interface.

namespace skelda_app {

void install_replay_renderer();

}  // namespace skelda_app
