#pragma once
// The one attachment layout all four render passes share, and the variants that skip
// loading what the pass's first draw clears. Pure: the structs are filled, not created.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>

namespace halvard::gpu {

struct RenderPassLayout {
    std::array<VkAttachmentDescription, 2> attachments{};
    VkAttachmentReference input{};
    VkAttachmentReference colour{};
    VkAttachmentReference depth{};
    VkSubpassDescription subpass{};
    std::array<VkSubpassDependency, 3> dependencies{};
    VkRenderPassCreateInfo info{};

    // Clear bits: 1 colour (and stencil, which lives in alpha), 2 depth.
    RenderPassLayout(VkFormat depth_format, bool stencil_buffer, uint32_t clear_bits);
    RenderPassLayout(const RenderPassLayout&) = delete;
    RenderPassLayout& operator=(const RenderPassLayout&) = delete;
};

// Formats 129 and 130 carry stencil beside depth.
bool has_stencil_aspect(VkFormat format);
VkImageAspectFlags depth_aspect(VkFormat format);

}  // namespace halvard::gpu
