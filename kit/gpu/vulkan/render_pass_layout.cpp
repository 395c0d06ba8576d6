/*
 * Fills in the complete description of a one-subpass render pass with a colour and a depth-stencil
 * attachment. The constructor chooses load and store operations from the clear bits and the
 * presence of a stencil buffer, then links everything into info, ready for vkCreateRenderPass.
 * Those links point at the object's own members, so the object has to stay in place until the pass
 * is created. The two format helpers tell other code which aspects a depth image has.
 */
#include "kit/gpu/vulkan/render_pass_layout.h"

namespace halvard::gpu {

bool has_stencil_aspect(VkFormat format) {
    return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// A barrier on a combined image has to name both aspects unless separate depth and stencil layouts
// are enabled, so callers take the mask from here.
VkImageAspectFlags depth_aspect(VkFormat format) {
    return has_stencil_aspect(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                      : VK_IMAGE_ASPECT_DEPTH_BIT;
}

RenderPassLayout::RenderPassLayout(VkFormat depth_format, bool stencil_buffer, uint32_t clear_bits) {
    const bool clear_colour = (clear_bits & 1) != 0;
    const bool clear_depth = (clear_bits & 2) != 0;

    auto& c = attachments[0];
    c.format = VK_FORMAT_R8G8B8A8_UNORM;
    c.samples = VK_SAMPLE_COUNT_1_BIT;
    // DONT_CARE leaves the old contents undefined, so a pass made with a clear bit must overwrite
    // that whole attachment first. With clear_bits 2 the depth is not loaded, while colour and
    // stencil still are.
    c.loadOp = clear_colour ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
    c.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    c.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    c.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Loading needs a defined layout: the image must already be in this one when the pass begins,
    // and it is handed back in the same one.
    c.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    c.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

    auto& d = attachments[1];
    d.format = depth_format;
    d.samples = VK_SAMPLE_COUNT_1_BIT;
    d.loadOp = clear_depth ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
    d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The stencil is the frame buffer's alpha: a colour clear clears it too.
    d.stencilLoadOp = stencil_buffer && !clear_colour ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    d.stencilStoreOp = stencil_buffer ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    d.initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    d.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    // Attachment 0 is input and colour output at once, so the fragment program can read the target
    // it draws to. That double use is why both references say GENERAL.
    input = {0, VK_IMAGE_LAYOUT_GENERAL};
    colour = {0, VK_IMAGE_LAYOUT_GENERAL};
    depth = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.inputAttachmentCount = 1;
    subpass.pInputAttachments = &input;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    subpass.pDepthStencilAttachment = &depth;

    // The same stages stand on both sides of the outer dependencies. Colour and depth writes made
    // before the pass are finished and visible to its loads, tests and blending, and its own
    // writes are likewise visible to what follows.
    const VkPipelineStageFlags outer_stages =
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkAccessFlags outer_source = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const VkAccessFlags outer_destination =
        VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[0] = {VK_SUBPASS_EXTERNAL, 0, outer_stages, outer_stages, outer_source, outer_destination, 0};
    const VkPipelineStageFlags self_stages =
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    // A dependency of the subpass on itself is what permits a pipeline barrier inside it. Such a
    // barrier makes earlier colour writes readable through the input attachment; by region limits
    // the wait to the same area of the frame buffer.
    dependencies[1] = {0,
                       0,
                       self_stages,
                       self_stages,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_DEPENDENCY_BY_REGION_BIT};
    dependencies[2] = {0, VK_SUBPASS_EXTERNAL, outer_stages, outer_stages, outer_source, outer_destination, 0};

    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments.data();
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 3;
    info.pDependencies = dependencies.data();
}

}  // namespace halvard::gpu
