/*
 * Adopts the window's renderer as a GE backend: initialize refuses one that is missing or not yet
 * available, and register_vulkan_backend lets the registry create instances by name.
 */
#include "kit/gpu/vulkan/vulkan_ge_backend.h"

namespace halvard::gpu {

bool VulkanGeBackend::initialize(const BackendConfig& config, std::string& error) {
    if (config.renderer == nullptr || !config.renderer->available()) {
        error = "the Vulkan backend draws with the window's renderer, and there is none";
        return false;
    }
    renderer_ = config.renderer;
    return true;
}

void register_vulkan_backend() {
    register_backend(kVulkanBackendName, [] { return std::make_unique<VulkanGeBackend>(); },
                     kVulkanBackendDescription);
}

}  // namespace halvard::gpu
