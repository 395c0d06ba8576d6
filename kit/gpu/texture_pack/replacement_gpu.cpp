/*
 * Small Vulkan helpers that hold no state: mip counts, the choice of a memory type and error
 * texts.
 */
#include "kit/gpu/texture_pack/replacement_gpu.h"

#include <algorithm>
#include <bit>

namespace halvard::gpu {

// A 300 × 200 image gives 9 levels (300, 150, 75, 37, 18, 9, 4, 2, 1); 0 × 0 still gives 1.
uint32_t replacement_mip_levels(uint32_t width, uint32_t height) {
    return static_cast<uint32_t>(std::bit_width(std::max({width, height, 1u})));
}

bool choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                        VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred, uint32_t& type) {
    const uint32_t count = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    // The first pass wants both sets of flags, the second settles for the required ones; within a
    // pass the lowest index wins.
    for (VkMemoryPropertyFlags wanted : {required | preferred, required}) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!(type_bits & (1u << i))) continue;
            if ((properties.memoryTypes[i].propertyFlags & wanted) != wanted) continue;
            type = i;
            return true;
        }
    }
    return false;
}

bool vk_check(VkResult result, const char* call, std::string& error) {
    if (result == VK_SUCCESS) return true;
    error = std::string(call) + " failed (" + std::to_string(static_cast<int>(result)) + ")";
    return false;
}

}  // namespace halvard::gpu
