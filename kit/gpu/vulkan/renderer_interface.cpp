// The Dear ImGui interface drawn into the window: its render pass over the swapchain images,
// the library's Vulkan backend, and the interface's own present (alone or over the game).

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>

#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/host/perf.h"

namespace halvard::gpu {

// Builds the render pass and framebuffers first and then starts ImGui's backend, which needs the
// pass. Once it has succeeded, further calls return true at once; on failure the reason is left in
// error.
bool VulkanRenderer::Impl::initialize_ui(std::string& error) {
    if (!available) {
        error = "no renderer";
        return false;
    }
    if (ui_ready) return true;
    if (ui_render_pass == VK_NULL_HANDLE) {
        VkAttachmentDescription colour{};
        colour.format = swapchain_format;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        // Loading keeps what is already in the swapchain image, so the interface blends over the
        // game's picture. Clearing would erase it.
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Both layouts are the same, so the pass changes none itself; the barriers in record_ui do
        // that on either side.
        colour.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        if (!vk_ok(vkCreateRenderPass(device, &info, nullptr, &ui_render_pass), "vkCreateRenderPass", error)) {
            // Back to null so that a later attempt creates the pass again.
            ui_render_pass = VK_NULL_HANDLE;
            return false;
        }
        if (!create_ui_framebuffers(error)) return false;
    }

    ImGui_ImplVulkan_InitInfo init{};
    init.ApiVersion = VK_API_VERSION_1_1;
    init.Instance = instance;
    init.PhysicalDevice = physical_device;
    init.Device = device;
    init.QueueFamily = queue_family;
    init.Queue = queue;
    init.DescriptorPool = VK_NULL_HANDLE;
    init.DescriptorPoolSize = 8;  // the backend makes its own pool
    // The backend requires a minimum of at least 2 and an image count no smaller than it. With
    // three swapchain images this gives 3 here and 8 below.
    init.MinImageCount = std::max(swapchain_image_count, 2u);
    // The backend cycles through this many sets of vertex and index buffers, so a generous count
    // keeps it from rewriting one the GPU may still be reading.
    init.ImageCount = std::max({8u, swapchain_image_count, static_cast<uint32_t>(swapchain_images.size())});
    init.PipelineCache = VK_NULL_HANDLE;
    init.RenderPass = ui_render_pass;
    init.Subpass = 0;
    init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    // The library's backend needs a current interface context to hang its state on.
    if (ImGui::GetCurrentContext() == nullptr || !ImGui_ImplVulkan_Init(&init)) {
        error = "ImGui_ImplVulkan_Init failed";
        return false;
    }
    // Remembered so that swapchain_images_changed can tell whether the backend has to be told of a
    // new count.
    ui_image_count = swapchain_image_count;
    ui_ready = true;
    return true;
}

void VulkanRenderer::Impl::shutdown_ui() {
    if (!ui_ready) return;
    // Submitted command buffers may still use the framebuffers and the pass, which must not be
    // destroyed before the GPU has finished with them.
    vkDeviceWaitIdle(device);
    // The interface context may already be gone at the end of the process; the backend's
    // objects then go with the device.
    if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().BackendRendererUserData != nullptr) {
        ImGui_ImplVulkan_Shutdown();
    }
    ui_ready = false;
    ui_draw_data = nullptr;
    for (VkFramebuffer f : ui_framebuffers) vkDestroyFramebuffer(device, f, nullptr);
    ui_framebuffers.clear();
    if (ui_render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, ui_render_pass, nullptr);
    // Null again, so a later initialize_ui builds the pass and framebuffers anew.
    ui_render_pass = VK_NULL_HANDLE;
}

// Tells the backend only when the count really differs and its context is still alive, but stores
// the new count in either case.
void VulkanRenderer::Impl::swapchain_images_changed() {
    if (ui_ready && ui_image_count != swapchain_image_count && ImGui::GetCurrentContext() != nullptr &&
        ImGui::GetIO().BackendRendererUserData != nullptr) {
        ImGui_ImplVulkan_SetMinImageCount(std::max(swapchain_image_count, 2u));
    }
    ui_image_count = swapchain_image_count;
}

// Hands out the draw data once. The pointer is cleared before the checks, so data refused now
// cannot turn up in a later frame. Null means there is nothing to draw.
ImDrawData* VulkanRenderer::Impl::take_ui_draw_data() {
    ImDrawData* data = ui_draw_data;
    ui_draw_data = nullptr;
    if (!ui_ready || ImGui::GetCurrentContext() == nullptr) return nullptr;
    return data != nullptr && data->CmdListsCount > 0 ? data : nullptr;
}

// Expects the image as a copy destination and no render pass open in the command buffer. With no
// data or no framebuffer for the index it records nothing, and the image keeps its layout.
void VulkanRenderer::Impl::record_ui(VkCommandBuffer cb, uint32_t index, ImDrawData* data) {
    if (data == nullptr || index >= ui_framebuffers.size()) return;
    const VkImage image = swapchain_images[index];
    barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = ui_render_pass;
    begin.framebuffer = ui_framebuffers[index];
    begin.renderArea = {{0, 0}, swapchain_extent};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();
    ImGui_ImplVulkan_RenderDrawData(data, cb);
    vkCmdEndRenderPass(cb);
    // The steps after the interface expect the image as a copy destination.
    barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
}

// Ends the frame with the interface, either alone or over the game's last shown target. A frame is
// begun if none is open, since the present needs a command buffer in recording.
void VulkanRenderer::Impl::present_ui(bool over_game) {
    if (!available) return;
    if (!frame_open) begin_frame();
    // Has to come before end_pass, because flush_batch drops a batch when no pass is open.
    flush_batch();
    if (pass_open) end_pass();
    // Stays null when the game is not wanted or its shown target no longer exists; the extent then
    // remains the default target size.
    VkImage image = VK_NULL_HANDLE;
    VkExtent2D extent = target_extent;
    if (over_game) {
        if (auto found = targets.find(shown_address); found != targets.end()) {
            image = found->second.color_image;
            extent = {found->second.width, found->second.height};
        }
    }
    submit_and_present(commands, current_fence, image, extent, false, true);
    follow_window();
}

bool VulkanRenderer::initialize_ui(std::string& error) {
    if (impl_ == nullptr) {
        error = "no renderer";
        return false;
    }
    return impl_->initialize_ui(error);
}

void VulkanRenderer::shutdown_ui() {
    if (impl_ != nullptr) impl_->shutdown_ui();
}

// Does nothing until initialize_ui has succeeded, as the backend has no state to begin a frame
// with.
void VulkanRenderer::begin_ui_frame() {
    if (impl_ != nullptr && impl_->ui_ready) ImGui_ImplVulkan_NewFrame();
}

void VulkanRenderer::set_ui_draw_data(ImDrawData* data) {
    // Only the pointer is kept. ImGui's draw data lasts until its next NewFrame, so the present
    // has to come before that.
    if (impl_ != nullptr) impl_->ui_draw_data = data;
}

void VulkanRenderer::present_ui(bool over_game) {
    if (impl_ != nullptr) impl_->present_ui(over_game);
}

}  // namespace halvard::gpu
