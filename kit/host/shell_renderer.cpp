// No shell of this build draws with Vulkan yet: every shell answers none, and a backend that
// needs the renderer is refused by the media bring-up.

#include "kit/host/shell_renderer.h"

namespace halvard::host {

gpu::VulkanRenderer* vulkan_renderer(const Shell*) { return nullptr; }

}  // namespace halvard::host
