/*
 * Picks device-dependent settings from reported values and creates no Vulkan object. The memory
 * searches walk the type table in index order and take the first fit, while the depth search goes
 * down fixed preference lists through the caller's callback. Messages are gathered in the result
 * instead of being printed here.
 */
#include "kit/gpu/vulkan/device_choice.h"

#include <cstdlib>

namespace halvard::gpu {

uint32_t memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed, VkMemoryPropertyFlags required) {
    // The limit of 32 keeps the shift of 1u inside the width of the 32-bit mask.
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
        if ((allowed & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & required) == required) return i;
    }
    return 0;
}

HostMemoryType host_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed,
                                bool accept_non_coherent) {
    // Writes out only on a hit, so a failed search leaves the defaults in place for the next one.
    const auto find = [&](VkMemoryPropertyFlags required, HostMemoryType& out) {
        for (uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
            const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
            if ((allowed & (1u << i)) != 0 && (flags & required) == required) {
                out.index = i;
                out.found = true;
                out.coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
                return true;
            }
        }
        return false;
    };
    HostMemoryType result;
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    if (find(visible | coherent | cached, result) || (accept_non_coherent && find(visible | cached, result))) {
        result.cached = true;
        return result;
    }
    // No cached type was accepted, so cached stays false. Without a hit here, found stays false
    // too and index carries no meaning.
    find(visible | coherent, result);
    return result;
}

DepthChoice choose_depth_format(const std::function<bool(VkFormat)>& attachable, bool stencil_switched_off) {
    DepthChoice choice;
    if (!stencil_switched_off) {
        for (VkFormat f : {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT}) {
            if (attachable(f)) {
                choice.format = f;
                choice.stencil_buffer = true;
                return choice;
            }
        }
        choice.messages += "[render] no depth+stencil format; the stencil test is not emulated\n";
    }
    if (attachable(VK_FORMAT_D32_SFLOAT)) {
        choice.format = VK_FORMAT_D32_SFLOAT;
        return choice;
    }
    // The two combined formats matter here when stencil is switched off; otherwise the first loop
    // has already asked for them.
    for (VkFormat f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D16_UNORM,
                       VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        if (attachable(f)) {
            choice.format = f;
            choice.messages += "[render] no 32-bit float depth buffer; using format " + std::to_string(int(f)) + "\n";
            return choice;
        }
    }
    return choice;
}

uint32_t frames_in_flight_from(const char* text) {
    if (text == nullptr) return 2;
    // Text without leading digits parses as 0 and so gives 1, while "3" or "-1" gives 2.
    const long value = std::strtol(text, nullptr, 10);
    return value == 0 || value == 1 ? 1 : 2;
}

// A 64-bit shift by 64 is undefined, hence the separate case. 36 bits give 0xFFFFFFFFF and 0 bits
// give 0.
uint64_t timestamp_mask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

}  // namespace halvard::gpu
