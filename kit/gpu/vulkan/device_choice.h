#pragma once
// Choices made from what the device reports: memory types, the depth format, the number
// of frames in flight and the timestamp mask. Pure, over the reported tables.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>

namespace halvard::gpu {

// First type whose bit is allowed and whose flags include `required`; 0 when none.
uint32_t memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed, VkMemoryPropertyFlags required);

struct HostMemoryType {
    uint32_t index = 0;
    bool found = false;
    bool cached = false;
    bool coherent = false;
};
// Host visible, coherent and cached; else (when asked) visible and cached; else visible and coherent.
HostMemoryType host_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed,
                                bool accept_non_coherent);

struct DepthChoice {
    VkFormat format = VK_FORMAT_D32_SFLOAT;
    bool stencil_buffer = false;
    std::string messages;  // the lines to print, each with its line feed
};
// `attachable` tells whether optimal tiling of a format supports depth-stencil attachment.
DepthChoice choose_depth_format(const std::function<bool(VkFormat)>& attachable, bool stencil_switched_off);

// SKELDA_FRAMES_IN_FLIGHT: unset 2; "0" and "1" give 1; any other number 2.
uint32_t frames_in_flight_from(const char* text);

// The low `bits` bits set; all 64 for 64 and more.
uint64_t timestamp_mask(uint32_t bits);

}  // namespace halvard::gpu
