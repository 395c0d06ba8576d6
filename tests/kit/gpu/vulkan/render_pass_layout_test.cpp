// The four render passes from one layout: what each clear-bit variant loads.

#include <gtest/gtest.h>

#include "kit/gpu/vulkan/render_pass_layout.h"

namespace {

using halvard::gpu::RenderPassLayout;
constexpr VkAttachmentLoadOp kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkAttachmentLoadOp kSkip = VK_ATTACHMENT_LOAD_OP_DONT_CARE;

// Bit 0 stands for a colour clear and bit 1 for a depth clear. A load that is wrongly skipped
// would lose earlier contents of the target, so each combination is spelled out.
TEST(RenderPassLayout, ClearBitsDropTheLoadsTheFirstDrawOverwrites) {
    struct Row {
        uint32_t bits;
        VkAttachmentLoadOp colour, depth, stencil;
    } rows[] = {
        {0, kLoad, kLoad, kLoad},
        {1, kSkip, kLoad, kSkip},  // colour clears the stencil, which lives in alpha
        {2, kLoad, kSkip, kLoad},
        {3, kSkip, kSkip, kSkip},
    };
    for (const Row& r : rows) {
        const RenderPassLayout layout(VK_FORMAT_D32_SFLOAT_S8_UINT, true, r.bits);
        EXPECT_EQ(layout.attachments[0].loadOp, r.colour) << r.bits;
        EXPECT_EQ(layout.attachments[1].loadOp, r.depth) << r.bits;
        EXPECT_EQ(layout.attachments[1].stencilLoadOp, r.stencil) << r.bits;
        // Stores do not vary with the clear bits: whatever the pass draws must survive for the
        // next pass that loads it.
        EXPECT_EQ(layout.attachments[1].stencilStoreOp, VK_ATTACHMENT_STORE_OP_STORE);
        EXPECT_EQ(layout.attachments[0].storeOp, VK_ATTACHMENT_STORE_OP_STORE);
    }
}

TEST(RenderPassLayout, WithoutAStencilBufferTheStencilIsNeverKept) {
    // The second argument says whether a stencil buffer is in use; without one there are no
    // stencil contents to load or store.
    const RenderPassLayout layout(VK_FORMAT_D32_SFLOAT, false, 0);
    EXPECT_EQ(layout.attachments[1].format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(layout.attachments[1].stencilLoadOp, kSkip);
    EXPECT_EQ(layout.attachments[1].stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
}

TEST(RenderPassLayout, OneSubpassReadsItsOwnColourByRegion) {
    const RenderPassLayout layout(VK_FORMAT_D24_UNORM_S8_UINT, true, 0);
    const VkRenderPassCreateInfo& info = layout.info;
    // Asserted rather than expected, because the lines below dereference the subpass.
    ASSERT_EQ(info.subpassCount, 1u);
    EXPECT_EQ(info.pSubpasses->pInputAttachments[0].attachment, 0u);
    // The same image is an input and a colour attachment at once, so both references need the
    // general layout.
    EXPECT_EQ(info.pSubpasses->pInputAttachments[0].layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(info.pSubpasses->pColorAttachments[0].layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(info.pSubpasses->pDepthStencilAttachment->attachment, 1u);
    // One dependency leads into the pass, one goes from the subpass to itself and one leads out.
    // Vulkan needs the self-dependency before a barrier may be recorded inside the pass, and that
    // barrier must use the by-region flag too.
    ASSERT_EQ(info.dependencyCount, 3u);
    EXPECT_EQ(info.pDependencies[0].srcSubpass, VK_SUBPASS_EXTERNAL);
    EXPECT_EQ(info.pDependencies[1].srcSubpass, 0u);
    EXPECT_EQ(info.pDependencies[1].dstSubpass, 0u);
    EXPECT_EQ(info.pDependencies[1].dependencyFlags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
    EXPECT_EQ(info.pDependencies[2].dstSubpass, VK_SUBPASS_EXTERNAL);
    EXPECT_EQ(layout.attachments[0].initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(layout.attachments[1].finalLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
}

// The aspect flags must match the format, since naming an aspect the image lacks is invalid in
// Vulkan. The eight spare bits of X8_D24 are padding, not stencil.
TEST(RenderPassLayout, OnlyCombinedFormatsHaveAStencilAspect) {
    EXPECT_EQ(halvard::gpu::depth_aspect(VK_FORMAT_D32_SFLOAT_S8_UINT),
              VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
    EXPECT_EQ(halvard::gpu::depth_aspect(VK_FORMAT_D24_UNORM_S8_UINT),
              VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
    EXPECT_EQ(halvard::gpu::depth_aspect(VK_FORMAT_D32_SFLOAT), VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
    EXPECT_EQ(halvard::gpu::depth_aspect(VK_FORMAT_X8_D24_UNORM_PACK32), VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
}

}  // namespace
