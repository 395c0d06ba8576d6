// The swapchain on the SDL window and the last step of every present.

#include <SDL3/SDL.h>

#include <chrono>
#include <iostream>

#include "kit/gpu/vulkan/frame_rate_control.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/swapchain_math.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"
#include "runtime/stop_request.h"

namespace halvard::gpu {

namespace {
// A stop request is looked at between waits of this long for a swapchain image.
constexpr uint64_t kAcquireStepNs = 50'000'000;

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}
}  // namespace

// The gpu:: prefix is needed here: inside the class an unqualified call would find this member and
// not the free function that does the arithmetic. The present-mode wrapper below relies on the
// same thing.
VkExtent2D VulkanRenderer::Impl::wanted_target_extent() const {
    return gpu::wanted_target_extent(game_rect.extent, target_extent, internal_scale, aspect);
}

VkPresentModeKHR VulkanRenderer::Impl::wanted_present_mode() const {
    return gpu::wanted_present_mode(present_mode_setting, present_modes);
}

// Zero stands for an unknown refresh rate: it stays so without a window, a display or a display
// mode. create_swapchain calls this last, because the mode name and the extent passed on to perf
// are the ones it has just chosen.
void VulkanRenderer::Impl::update_display_info() {
    display_refresh = 0;
    const SDL_DisplayID display = window != nullptr ? SDL_GetDisplayForWindow(window) : 0;
    if (display != 0) {
        const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(display);
        if (mode != nullptr) display_refresh = mode->refresh_rate;
    }
    // A test seam: Xvfb reports no refresh rate.
    static const std::optional<float> test_hz = parse_test_display_hz(env("TEST_DISPLAY_HZ"));
    // The test value wins over whatever SDL reported, so it also applies when there is no window.
    if (test_hz) display_refresh = *test_hz;
    perf::set_display_info(present_mode_name(present_mode), swapchain_extent.width, swapchain_extent.height,
                           display_refresh);
}

// Builds the swapchain, then one semaphore and one view per image, then the UI framebuffers if
// their pass exists. The views are appended, so on a recreate destroy_swapchain_views has to run
// first or old and new views would mix. A failure after the swapchain itself leaves what was made
// so far in the members.
bool VulkanRenderer::Impl::create_swapchain(std::string& error) {
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps);
    int w = 0, h = 0;
    if (window != nullptr) SDL_GetWindowSizeInPixels(window, &w, &h);
    // Without a window w and h stay 0, and the choice rests on the surface's capabilities and
    // target_extent.
    const VkExtent2D extent = swapchain_extent_for(caps, w, h, target_extent);
    swapchain_extent = extent;
    game_rect = {{0, 0}, extent};
    // The mode is settled before the image count, since the count depends on it.
    present_mode = wanted_present_mode();
    const uint32_t count = gpu::swapchain_image_count(present_mode, caps.minImageCount, caps.maxImageCount);
    swapchain_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Reading the image back is optional for a surface, so it is asked for only where supported.
    // submit_and_present tests the same bit in swapchain_usage before it records a capture.
    if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
        swapchain_usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    }
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface;
    info.minImageCount = count;
    info.imageFormat = swapchain_format;
    info.imageColorSpace = surface_format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = swapchain_usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    // The blit copies the target's alpha along with its colour, and that alpha holds stencil.
    // Opaque compositing keeps it from making the window see-through.
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = present_mode;
    info.clipped = VK_TRUE;
    const VkSwapchainKHR old = swapchain;
    info.oldSwapchain = old;
    const VkResult result = vkCreateSwapchainKHR(device, &info, nullptr, &swapchain);
    // The old swapchain is retired by being passed as oldSwapchain, even when creation fails, so
    // it is destroyed before the result is looked at. Its images must be idle by then;
    // recreate_swapchain waits for the device first.
    if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, old, nullptr);
    if (result != VK_SUCCESS) {
        // A null swapchain makes the next submit_and_present try recreate_swapchain again, and
        // skip acquire and present if that fails too.
        swapchain = VK_NULL_HANDLE;
        return vk_ok(result, "vkCreateSwapchainKHR", error);
    }
    swapchain_image_count = count;
    uint32_t images = 0;
    // The first call only asks for the count: the driver may make more images than minImageCount
    // asked for, so the arrays follow this number and not the requested one.
    vkGetSwapchainImagesKHR(device, swapchain, &images, nullptr);
    swapchain_images.resize(images);
    vkGetSwapchainImagesKHR(device, swapchain, &images, swapchain_images.data());
    // Presents index these by image number: a missing one fails the swapchain.
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // The list only grows here. After a recreate from three images to two the third semaphore
    // stays, and going back to three makes no new one.
    while (render_finished.size() < images) {
        VkSemaphore made = VK_NULL_HANDLE;
        if (!vk_ok(vkCreateSemaphore(device, &semaphore, nullptr, &made), "vkCreateSemaphore", error)) return false;
        render_finished.push_back(made);
    }
    for (VkImage image : swapchain_images) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = swapchain_format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView made = VK_NULL_HANDLE;
        if (!vk_ok(vkCreateImageView(device, &view, nullptr, &made), "vkCreateImageView", error)) return false;
        swapchain_views.push_back(made);
    }
    // The framebuffers wrap the views made just above, so they come after them. Without a UI
    // render pass there is nothing to make yet.
    if (ui_render_pass != VK_NULL_HANDLE && !create_ui_framebuffers(error)) return false;
    // Cleared only once everything exists, so a stale swapchain whose recreate fails partway is
    // still stale and gets another try at the next present.
    swapchain_stale = false;
    update_display_info();
    std::cout << "[render] swapchain " << extent.width << "x" << extent.height << ", " << count << " images, "
              << present_mode_name(present_mode) << '\n';
    return true;
}

// Framebuffers go before the views they refer to. Both lists are emptied because their makers
// append, and the GPU must be done with them before this is called.
void VulkanRenderer::Impl::destroy_swapchain_views() {
    if (device == VK_NULL_HANDLE) return;
    for (VkFramebuffer f : ui_framebuffers) vkDestroyFramebuffer(device, f, nullptr);
    ui_framebuffers.clear();
    for (VkImageView v : swapchain_views) vkDestroyImageView(device, v, nullptr);
    swapchain_views.clear();
}

// Framebuffers are made in the order of swapchain_views, so one image index picks the matching
// image, view and framebuffer. On failure the ones already made stay in the list for
// destroy_swapchain_views.
bool VulkanRenderer::Impl::create_ui_framebuffers(std::string& error) {
    for (VkImageView view : swapchain_views) {
        VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        info.renderPass = ui_render_pass;
        info.attachmentCount = 1;
        info.pAttachments = &view;
        info.width = swapchain_extent.width;
        info.height = swapchain_extent.height;
        info.layers = 1;
        VkFramebuffer made = VK_NULL_HANDLE;
        if (!vk_ok(vkCreateFramebuffer(device, &info, nullptr, &made), "vkCreateFramebuffer", error)) return false;
        ui_framebuffers.push_back(made);
    }
    return true;
}

void VulkanRenderer::Impl::recreate_swapchain() {
    int w = 0, h = 0;
    if (window != nullptr) SDL_GetWindowSizeInPixels(window, &w, &h);
    // A minimised window can have no pixels, and a swapchain can't have a zero extent. Returning
    // here leaves the stale flag set, so each later present asks again until the window has a
    // size.
    if (w < 1 || h < 1) return;
    // Frames in flight may still use the images, views and framebuffers about to be destroyed.
    vkDeviceWaitIdle(device);
    destroy_swapchain_views();
    std::string error;
    if (!create_swapchain(error)) {
        std::cout << "[render] cannot recreate the swapchain: " << error << '\n';
        return;
    }
    swapchain_images_changed();
}

// Scales the whole target into the box that game_blit_box works out. The caller must have put the
// target in TRANSFER_SRC and the window image in TRANSFER_DST, and this leaves both layouts as
// they were.
void VulkanRenderer::Impl::record_game_blit(VkCommandBuffer cb, VkImage target, VkExtent2D extent, VkImage image) {
    const BlitBox box = game_blit_box(game_rect, swapchain_extent, aspect);
    if (box.clear_first) {
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        // The layout does not change; the barrier is there for order, so that the clear can't land
        // on top of the blit that follows.
        barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
    }
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(extent.width), int32_t(extent.height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {box.x, box.y, 0};
    // The second offset is the far corner, not a size: a box at x 100 that is 960 wide runs from
    // 100 to 1060.
    blit.dstOffsets[1] = {box.x + int32_t(box.width), box.y + int32_t(box.height), 1};
    vkCmdBlitImage(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, sharp_screen ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    perf::count_target_copy();
}

// Picks the acquire semaphore by command buffer, so submits from different buffers in flight
// together don't share one: 0 and 1 for the frame slots, 2 for the first present buffer, 3 for
// what remains.
uint32_t VulkanRenderer::Impl::acquire_index(VkCommandBuffer cb) const {
    if (cb == frames[0].commands) return 0;
    if (cb == frames[1].commands) return 1;
    if (cb == present_commands[0]) return 2;
    return 3;
}

// Fills out with the buffers to submit, in order, and returns one or two, so out needs room for
// two. Uploads go ahead of the frame's own buffer because its draws sample those textures. A
// present that isn't the current frame's leaves the uploads for the frame to send.
uint32_t VulkanRenderer::Impl::frame_batch(VkCommandBuffer cb, VkCommandBuffer* out) {
    uint32_t count = 0;
    if (cb == frames[frame_slot].commands) {
        // This comes before uploads_recorded is read, so that uploads recorded by it still go out
        // with this submit.
        finish_pending_textures();
        if (uploads_recorded != 0) {
            mark_breadcrumb(upload_commands, "texture uploads (" + std::to_string(upload_count) + ")");
            vkEndCommandBuffer(upload_commands);
            out[count++] = upload_commands;
            uploads_recorded = 0;
        }
    }
    out[count++] = cb;
    return count;
}

// Acquires a window image if there is something to show, records the copy, overlay, UI and capture
// into cb, then submits and presents. When no image is acquired cb is still ended and submitted,
// so the frame's own work runs and the fence is signalled. cb must be recording, outside a render
// pass.
void VulkanRenderer::Impl::submit_and_present(VkCommandBuffer cb, VkFence fence, VkImage target, VkExtent2D extent,
                                              bool game, bool frame) {
    // A held image belongs to the current swapchain, so recreating now would make its index
    // meaningless; that waits for a later present.
    if (!image_held) {
        const bool suboptimal = swapchain_suboptimal;
        swapchain_suboptimal = false;
        // A suboptimal swapchain can still present, so the result was only noted when it came, and
        // the recreate happens here, between two presents.
        if (suboptimal && swapchain != VK_NULL_HANDLE) swapchain_stale = true;
        if (swapchain_stale || swapchain == VK_NULL_HANDLE) recreate_swapchain();
    }
    ImDrawData* const ui_data = take_ui_draw_data();
    const bool ui_drawing = ui_data != nullptr;
    if (frame) {
        if (query_open && timestamp_pool != VK_NULL_HANDLE) {
            // Writes the closing timestamp of the open pair. Each frame slot owns 32 queries: in
            // slot 1 with next_query at 4 this is query 37, and next_query moves on to 6.
            vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamp_pool,
                                32 * frame_slot + next_query + 1);
            next_query += 2;
            query_open = false;
        }
        frames[frame_slot].query_count = next_query;
    }
    const VkSemaphore acquire = acquire_semaphores[acquire_index(cb)];
    bool acquired = false;
    uint32_t index = 0;
    if (image_held) {
        // The image was acquired earlier, but the submit still waits on the semaphore chosen from
        // cb, so that earlier acquire must have signalled the same one.
        index = acquired_image;
        image_held = false;
        acquired = true;
    } else if (!((target == VK_NULL_HANDLE && game && !ui_drawing) || swapchain == VK_NULL_HANDLE)) {
        const auto start = std::chrono::steady_clock::now();
        // In steps, not forever: a hidden or occluded window can hold its images back for
        // as long as it stays so, and a stop signal must still end the run.
        VkResult result = VK_TIMEOUT;
        for (;;) {
            result = acquire_next_image(device, swapchain, kAcquireStepNs, acquire, VK_NULL_HANDLE, &index);
            // A stop request ends the loop with the result still a timeout: nothing is acquired,
            // and the rest of the function submits without presenting.
            if ((result != VK_TIMEOUT && result != VK_NOT_READY) || corvane::stop_request() != nullptr) break;
        }
        perf::add_wait_time(since(start), perf::Stall::acquire);
        if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
            acquired = true;
            if (result == VK_SUBOPTIMAL_KHR) swapchain_suboptimal = true;
        } else if (result == VK_ERROR_OUT_OF_DATE_KHR) {
            swapchain_stale = true;
        }
    }
    if (write_buffer_marker != nullptr) {
        mark_breadcrumb(cb, frame ? "the frame's copy to the window" : "a present's copy to the window");
    }
    bool captured = false;
    if (acquired) {
        const VkImage image = swapchain_images[index];
        // UNDEFINED lets the driver drop the image's old contents, so whatever the blit or clear
        // below leaves unwritten has no defined colour.
        barrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        if (target != VK_NULL_HANDLE) {
            barrier(cb, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_IMAGE_ASPECT_COLOR_BIT);
            record_game_blit(cb, target, extent, image);
            // The target goes back to the layout it had, because initialize_layouts runs once per
            // target and won't restore it for the next pass.
            barrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_ASPECT_COLOR_BIT);
        } else {
            const VkClearColorValue background{{0.075f, 0.055f, 0.045f, 1.0f}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &background, 1, &range);
        }
        if (game && perf_overlay_shown) {
            const auto start = std::chrono::steady_clock::now();
            record_overlay(cb, image);
            perf::add_overlay_time(since(start));
        }
        // Drawn after the game and the overlay so that it lies on top, and before the capture so
        // that the capture includes it.
        if (ui_drawing) record_ui(cb, index, ui_data);
        VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        if (!capture_paths.empty() && (swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
            captured = record_capture(cb, image);
            // The closing barrier must name the layout the image is really in, and a recorded
            // capture leaves it as a transfer source.
            if (captured) layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        }
        barrier(cb, image, layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_ASPECT_COLOR_BIT);
    }
    vkEndCommandBuffer(cb);
    VkCommandBuffer batch[2];
    const uint32_t count = frame_batch(cb, batch);
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = count;
    submit.pCommandBuffers = batch;
    // With no acquire there is no signal to wait for, and waiting on the semaphore would never
    // end. Nor may render_finished be signalled, as no present would consume it.
    if (acquired) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquire;
        submit.pWaitDstStageMask = &wait_stage;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &render_finished[index];
    }
    const auto start = std::chrono::steady_clock::now();
    queue_submit(submit, fence, "a frame's submit");
    perf::add_wait_time(since(start), perf::Stall::submit);
    if (acquired) {
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &render_finished[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        const auto present_start = std::chrono::steady_clock::now();
        const VkResult result = vkQueuePresentKHR(queue, &present);
        perf::add_wait_time(since(present_start), perf::Stall::present);
        if (result == VK_SUBOPTIMAL_KHR) swapchain_suboptimal = true;
        if (result == VK_ERROR_OUT_OF_DATE_KHR) swapchain_stale = true;
    }
    if (frame) frame_open = false;
    // This needs the fence of the submit above, so it can't run any earlier.
    if (captured) write_capture(fence);
}

}  // namespace halvard::gpu
