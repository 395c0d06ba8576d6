// The display settings changed while playing (internal resolution, window size, fullscreen,
// present mode, aspect, filtering), the held picture, and the render-target resize that all
// size changes end in.

#include <SDL3/SDL.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "kit/gpu/vulkan/render_pass_layout.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/window_settings.h"

namespace halvard::gpu {
namespace {

using Target = VulkanRenderer::Impl::Target;

}  // namespace

// Both scales are set to 1 before the aspect is tested, so the caller can use them even when the
// answer is false.
bool VulkanRenderer::Impl::interface_fit(float& sx, float& sy) const {
    sx = 1;
    sy = 1;
    if (aspect != settings::Aspect::fill) return false;
    return interface_fit_of(target_extent.width, target_extent.height, sx, sy);
}

// Does nothing while a frame is open, because its commands may refer to the present targets.
// resize_now is left as it is in that case, so a request made in mid-frame is still pending at the
// next call.
void VulkanRenderer::Impl::follow_window() {
    if (!available || frame_open) return;
    const VkExtent2D wanted = wanted_target_extent();
    ResizeWait wait{pending_extent.width, pending_extent.height, pending_extent_presents, resize_now};
    const bool resize =
        deferred_resize_due(wait, wanted.width, wanted.height, target_extent.width, target_extent.height, frame_held);
    // deferred_resize_due works on a copy of the waiting state, so that state is stored back
    // whether or not a resize is due; otherwise the count of checks would start again each time.
    pending_extent = {wait.pending_width, wait.pending_height};
    pending_extent_presents = wait.checks;
    resize_now = wait.resize_now;
    if (resize) resize_targets(wanted);
}

// The wait lets the GPU finish any present still reading the held image before it is destroyed.
// resize_targets passes false because it has already waited for the device.
void VulkanRenderer::Impl::release_held_frame(bool wait) {
    frame_held = false;
    if (wait && device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
    destroy_target(held_target);  // back to a fresh record: stride 512, pixel format 3
}

// Replaces every render target with one of the new size and scales the old colour into it, so the
// picture survives without the game drawing again. It needs a closed frame and does nothing when
// the size is unchanged. A held picture is dropped.
void VulkanRenderer::Impl::resize_targets(VkExtent2D wanted) {
    if (!available || frame_open) return;
    if (wanted.width == target_extent.width && wanted.height == target_extent.height) return;
    // The old images are destroyed below without a look at any fence, so the device must be idle
    // first.
    vkDeviceWaitIdle(device);
    if (frame_held) release_held_frame(false);
    // Images of the old size serve no target of the new one.
    for (FrameSlot& slot : frames) destroy_retired_targets(slot);
    if (recycled_target) destroy_target(*recycled_target);
    recycled_target.reset();

    // The old map keeps the images alive as copy sources while targets is filled again. The new
    // extent has to be in place before target_for is called for each address. The clear is there
    // because a moved-from map has no guaranteed contents.
    std::map<uint32_t, Target> old = std::move(targets);
    targets.clear();
    target_extent = wanted;
    // The pointers stay good while targets grows, because std::map does not move its entries on
    // insertion.
    struct Pair {
        Target* from;
        Target* to;
    };
    std::vector<Pair> pairs;
    for (auto& [address, previous] : old) {
        std::string error;
        Target* successor = target_for(address, error, previous.stride);
        // A target that cannot be made is reported and the loop goes on; its old picture is not
        // carried over.
        if (successor == nullptr) {
            std::cout << "[render] cannot resize a render target: " << error << '\n';
            continue;
        }
        successor->stride = previous.stride;
        successor->pixel_format = previous.pixel_format;
        // A target whose layouts were never set up has no picture to keep, and the barrier below
        // would name a layout its image is not in.
        if (previous.layouts_ready) pairs.push_back({&previous, successor});
    }
    if (!pairs.empty()) {
        const VkImageAspectFlags depth = depth_aspect(depth_format);
        run_commands([&](VkCommandBuffer cb) {
            for (const Pair& pair : pairs) {
                barrier(cb, pair.from->color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
                barrier(cb, pair.to->color_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_ASPECT_COLOR_BIT);
                VkImageBlit blit{};
                blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                // The first offset of each pair stays at 0, so the whole old image is stretched
                // over the whole new one, for example 480x272 onto 960x544, with linear filtering.
                blit.srcOffsets[1] = {int32_t(pair.from->width), int32_t(pair.from->height), 1};
                blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.dstOffsets[1] = {int32_t(pair.to->width), int32_t(pair.to->height), 1};
                vkCmdBlitImage(cb, pair.from->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pair.to->color_image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
                // Only the new image returns to the attachment layout; the old one is left as a
                // transfer source since it is destroyed right after.
                barrier(cb, pair.to->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
                // Depth is not carried over. The transition from UNDEFINED only gives the new
                // image the layout that drawing expects, and its values are undefined until
                // something writes them.
                barrier(cb, pair.to->depth_image, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth);
                pair.to->layouts_ready = true;
            }
        });
    }
    // The blits have completed because run_commands waited, so nothing reads these images any
    // more.
    for (auto& [address, previous] : old) destroy_target(previous);
    // The kept pictures and blends are of the old size: interpolation starts again.
    reset_interpolation(*this);
    destroy_interpolation_targets(*this);
    std::cout << "[render] internal resolution " << wanted.width << "x" << wanted.height << '\n';
}

// Holding copies the target last shown into an image of its own, which present then shows while
// the game goes on drawing to the original. If there is no ready target or the image cannot be
// made, frame_held stays false, so callers can ask frame_held() whether the request took effect.
void VulkanRenderer::Impl::hold_frame(bool hold) {
    if (!available || hold == frame_held) return;
    if (!hold) {
        release_held_frame(true);
        return;
    }
    auto found = targets.find(shown_address);
    if (found == targets.end() || !found->second.layouts_ready) return;
    Target& shown = found->second;
    // Only the colour image is created for the held record; its depth handles keep their defaults.
    held_target = Target{};
    held_target.width = shown.width;
    held_target.height = shown.height;
    std::string error;
    if (!create_image(held_target.width, held_target.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                      held_target.color_image, held_target.color_memory, held_target.color_view,
                      VK_IMAGE_ASPECT_COLOR_BIT, error)) {
        std::cerr << "Renderer: cannot hold the frame (" << error << ")\n";
        destroy_target(held_target);
        return;
    }
    run_commands([&](VkCommandBuffer cb) {
        barrier(cb, shown.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
        barrier(cb, held_target.color_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
        // Size and format match the source, so a plain copy is enough, without the scaling that
        // resize_targets needs.
        VkImageCopy copy{};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.extent = {held_target.width, held_target.height, 1};
        vkCmdCopyImage(cb, shown.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, held_target.color_image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // The original goes back to the attachment layout because drawing into it continues. The
        // held image ends in the same layout, so present can hand either one to finish_present in
        // the same state.
        barrier(cb, shown.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
        barrier(cb, held_target.color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    });
    held_target.layouts_ready = true;
    frame_held = true;
}

// Vulkan forbids changing a set that pending commands still use, so the caller must wait for the
// device first, as set_sharp_textures does.
void VulkanRenderer::Impl::rewrite_texture_set(const Texture& texture) {
    if (texture.set == VK_NULL_HANDLE) return;
    VkDescriptorImageInfo image{texture.levels > 1 ? samplers[sharp_textures ? 5 : 4] : samplers[sharp_textures ? 1 : 0],
                                texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = texture.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// resize_now is set before follow_window so that the decision there sees an explicit request
// rather than a window being dragged. The value kept is the one stored_internal_scale returns,
// which need not be the argument.
void VulkanRenderer::set_internal_scale(uint32_t scale) {
    if (impl_ == nullptr) return;
    impl_->internal_scale = stored_internal_scale(scale);
    impl_->resize_now = true;
    impl_->follow_window();
}

// Ignored in fullscreen, where the window's size is not the user's scale. The swapchain is only
// marked stale here, not rebuilt.
void VulkanRenderer::set_window_scale(uint32_t scale) {
    if (impl_ == nullptr || impl_->window == nullptr) return;
    if ((SDL_GetWindowFlags(impl_->window) & SDL_WINDOW_FULLSCREEN) != 0) return;
    const WindowSize size = window_size_for_scale(scale);
    SDL_SetWindowSize(impl_->window, int(size.width), int(size.height));
    impl_->swapchain_stale = true;
}

void VulkanRenderer::set_fullscreen(bool on) {
    if (impl_ == nullptr || impl_->window == nullptr) return;
    SDL_SetWindowFullscreen(impl_->window, on);
    impl_->swapchain_stale = true;
}

// Stores the choice without checking it; supports_present_mode is the query for that.
void VulkanRenderer::set_present_mode(settings::PresentMode mode) {
    if (impl_ == nullptr) return;
    impl_->present_mode_setting = mode;
    impl_->swapchain_stale = true;
}

bool VulkanRenderer::supports_present_mode(settings::PresentMode mode) const {
    if (impl_ == nullptr || !impl_->available) return false;
    const auto offers = [&](VkPresentModeKHR wanted) {
        return std::find(impl_->present_modes.begin(), impl_->present_modes.end(), wanted) !=
               impl_->present_modes.end();
    };
    switch (mode) {
        case settings::PresentMode::mailbox:
            return offers(VK_PRESENT_MODE_MAILBOX_KHR);
        case settings::PresentMode::immediate:
            return offers(VK_PRESENT_MODE_IMMEDIATE_KHR);
        // Vulkan requires FIFO wherever a surface can be presented to, so modes other than the two
        // above need no lookup.
        default:
            return true;
    }
}

// usable_aspect may replace the requested value, and supports_fill finds out by passing fill in
// and checking that it comes back unchanged.
void VulkanRenderer::set_aspect(settings::Aspect aspect) {
    if (impl_ == nullptr) return;
    impl_->aspect = usable_aspect(aspect);
    impl_->resize_now = true;
    impl_->follow_window();
}

bool VulkanRenderer::supports_fill() { return usable_aspect(settings::Aspect::fill) == settings::Aspect::fill; }

// Under fill the ratio follows the render targets, so 1920x1080 gives about 1.78; otherwise it is
// the fixed 480 to 272, about 1.76. The height test avoids a division by zero.
float VulkanRenderer::game_aspect() const {
    if (impl_ != nullptr && impl_->aspect == settings::Aspect::fill && impl_->target_extent.height != 0) {
        return float(impl_->target_extent.width) / float(impl_->target_extent.height);
    }
    return 480.0f / 272.0f;
}

void VulkanRenderer::set_sharp_screen(bool sharp) {
    if (impl_ != nullptr) impl_->sharp_screen = sharp;
}

// The flag must change before the sets are rewritten, since rewrite_texture_set reads it to pick
// the sampler, and the device must be idle before any set is touched. A call during an open frame
// is dropped, not remembered.
void VulkanRenderer::set_sharp_textures(bool sharp) {
    if (impl_ == nullptr) return;
    Impl& s = *impl_;
    if (!s.available || s.frame_open || s.sharp_textures == sharp) return;
    s.sharp_textures = sharp;
    vkDeviceWaitIdle(s.device);
    s.rewrite_texture_set(s.white_texture);
    s.rewrite_texture_samplers();
    s.replacements->set_sharp(sharp);
}

// Turning the overlay on before overlay_ready is set leaves it off, and the request is not
// repeated later.
void VulkanRenderer::set_perf_overlay(bool shown) {
    if (impl_ != nullptr) impl_->perf_overlay_shown = shown && impl_->overlay_ready;
}

void VulkanRenderer::hold_frame(bool hold) {
    if (impl_ != nullptr) impl_->hold_frame(hold);
}

bool VulkanRenderer::frame_held() const { return impl_ != nullptr && impl_->frame_held; }

}  // namespace halvard::gpu
