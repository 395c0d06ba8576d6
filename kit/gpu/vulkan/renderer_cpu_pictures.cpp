// Pictures the CPU made (movies, frame buffers the game filled itself): copied into the
// upload image and scaled onto the render target of their guest address.

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "kit/gpu/vulkan/render_pass_layout.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/window_settings.h"
#include "kit/host/perf.h"

namespace halvard::gpu {
namespace {

// The bound is inclusive and applies to each side, so the largest picture needs 2048 x 2048 x 4
// bytes, which is 16 MiB of staging.
constexpr uint32_t kLargestUpload = 2048;

}  // namespace

// Records the transfer into the current frame's commands: CPU rows go to a staging buffer, from
// there to the upload image, and a linear blit scales that onto the target. row_length counts
// pixels, not bytes, and may exceed width when the source rows are padded.
void VulkanRenderer::Impl::upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                                        uint32_t row_length) {
    if (row_length < width || width == 0 || height == 0 || pixels == nullptr || !available) return;
    // The upload image and its staging are sized by the picture: a size from outside is
    // bounded before anything is made for it.
    if (width > kLargestUpload || height > kLargestUpload) {
        // Reported once, since a game may send such a picture every frame.
        if (!upload_too_large_reported) {
            std::cerr << "Renderer: cannot upload frames (picture " << width << "x" << height
                      << " is larger than 2048x2048)\n";
            upload_too_large_reported = true;
        }
        return;
    }
    // The order matters: a frame must be open to record into, batched draws are flushed while
    // their pass still exists, and the pass is closed because copies and blits are not allowed
    // inside one.
    if (!frame_open) begin_frame();
    flush_batch();
    if (pass_open) end_pass();

    FrameSlot& slot = frames[frame_slot];
    // staging_frame holds the number of the frame that last filled this slot's staging. A match
    // means commands recorded in this frame may still refer to it.
    const bool used_this_frame = slot.staging_frame == frames_begun;
    if (!used_this_frame) {
        // begin_frame waited for this slot's fence: what its last frame uploaded is done.
        for (MappedBuffer& extra : slot.extra_staging) destroy_mapped_buffer(extra);
        slot.extra_staging.clear();
        for (Texture& retired : slot.retired_uploads) destroy_texture(retired);
        slot.retired_uploads.clear();
    }

    if (width != upload_width || height != upload_height) {
        const auto start = std::chrono::steady_clock::now();
        // This waits for submitted work only. What the current frame has recorded is not submitted
        // yet, so it needs the hand-over below.
        vkDeviceWaitIdle(device);
        perf::note_stall(perf::Stall::idle, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start));
        // This frame's recorded copies still read the old image and staging: keep them
        // until the slot comes round again.
        Texture old_image;
        MappedBuffer old_staging;
        std::vector<MappedBuffer> old_extras;
        std::vector<Texture> old_retired;
        if (used_this_frame) {
            // Emptying the members leaves create_upload, and destroy_upload after a failure,
            // nothing of the old picture to act on.
            old_image.image = std::exchange(upload_image, VK_NULL_HANDLE);
            old_image.memory = std::exchange(upload_memory, VK_NULL_HANDLE);
            old_image.view = std::exchange(upload_view, VK_NULL_HANDLE);
            old_staging = std::exchange(slot.upload_staging, MappedBuffer{});
            old_extras = std::move(slot.extra_staging);
            old_retired = std::move(slot.retired_uploads);
            slot.extra_staging.clear();
            slot.retired_uploads.clear();
        }
        std::string error;
        const bool made = create_upload(width, height, error);
        // Done before looking at made, so the old objects return to the slot's lists even when the
        // new ones could not be created. The cleanup at the top frees them on the slot's next use.
        if (used_this_frame) {
            slot.extra_staging = std::move(old_extras);
            slot.extra_staging.push_back(old_staging);
            slot.retired_uploads = std::move(old_retired);
            slot.retired_uploads.push_back(old_image);
            slot.staging_frame = 0;  // the new staging is not used yet
        }
        if (!made) {
            std::cerr << "Renderer: cannot upload frames (" << error << ")\n";
            destroy_upload();
            return;
        }
    }

    std::string error;
    Target* target = target_for(address, error, 0);
    if (target == nullptr) return;

    // The first picture of a frame goes through the slot's staging; any further one gets a
    // buffer of its own, so it cannot overwrite bytes the GPU has not copied yet.
    const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
    MappedBuffer* staging = &slot.upload_staging;
    // With two pictures in one frame, the first fills upload_staging and sets staging_frame, so
    // the second lands here. The pointer to the list's last element is used before anything else
    // is appended.
    if (slot.staging_frame == frames_begun) {
        MappedBuffer extra;
        if (!create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, extra, error)) {
            std::cerr << "Renderer: cannot upload frames (" << error << ")\n";
            return;
        }
        slot.extra_staging.push_back(extra);
        staging = &slot.extra_staging.back();
    }
    slot.staging_frame = frames_begun;
    auto* out = static_cast<uint8_t*>(staging->mapped);
    // Rows are packed on the way, because the copy below leaves bufferRowLength at 0, meaning
    // tightly packed. With width 480 and row_length 512, row 1 is read from byte 2048 and written
    // at byte 1920.
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(out + size_t{row} * width * 4, pixels + size_t{row} * row_length * 4, size_t{width} * 4);
    }

    VkCommandBuffer cb = commands;
    // UNDEFINED discards the old contents, which is fine because the copy replaces the whole
    // image.
    barrier(cb, upload_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, staging->buffer, upload_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    barrier(cb, upload_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    barrier(cb, target->color_image,
            target->layouts_ready ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    // A target used for the first time gets its depth image moved too: the render passes expect
    // both attachments in their layouts, and layouts_ready speaks for both.
    if (!target->layouts_ready) {
        barrier(cb, target->depth_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                depth_aspect(depth_format));
        target->layouts_ready = true;
    }

    int32_t left = 0, top = 0;
    float sx = 1, sy = 1;
    // The picture keeps its shape and is centred. With sx = 0.75 on a target 1000 wide, left is
    // 125 and the blit covers 125 to 875. The clear blackens the bars the blit does not reach.
    if (aspect == settings::Aspect::fill && interface_fit_of(target->width, target->height, sx, sy)) {
        left = static_cast<int32_t>(std::lround((1.0f - sx) * 0.5f * float(target->width)));
        top = static_cast<int32_t>(std::lround((1.0f - sy) * 0.5f * float(target->height)));
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, target->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        // The layout stays the same; the barrier is there to order the blit after the clear, as
        // both write this image.
        barrier(cb, target->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
    }
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(width), int32_t(height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {left, top, 0};
    blit.dstOffsets[1] = {int32_t(target->width) - left, int32_t(target->height) - top, 1};
    vkCmdBlitImage(cb, upload_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->color_image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    // Back to the layout that RenderPassLayout names as initial, so the next pass can load the
    // picture and draw over it.
    barrier(cb, target->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    last_drawn_address = address;
}

void VulkanRenderer::upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                                  uint32_t row_length) {
    // Without an implementation object the call does nothing.
    if (impl_ != nullptr) impl_->upload_frame(address, pixels, width, height, row_length);
}

}  // namespace halvard::gpu
