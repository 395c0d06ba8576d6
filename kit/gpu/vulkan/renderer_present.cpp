// The end of every game frame: the batch and pass are closed, the picture of the flipped
// frame buffer chosen and presented to the window at once; and frame captures.

#include <cstring>
#include <iomanip>
#include <iostream>
#include <vector>

#include "kit/gpu/bmp_writer.h"
#include "kit/gpu/vulkan/device_choice.h"
#include "kit/gpu/vulkan/present_choices.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

// The variable is parsed on the first call and kept in the function's static, so a change to the
// environment during the run has no effect.
std::optional<uint32_t> show_target() {
    static const std::optional<uint32_t> address = parse_show_target(env("SHOW_TARGET"));
    return address;
}

}  // namespace

// Three addresses are tried in turn: the forced one, the flipped one, then the last one drawn to.
// Each counts only if targets has an entry for it, so a forced address that nothing has drawn to
// yet falls through to the normal choice. The pointer refers to the map's own entry and must not
// be kept across resize_targets, which destroys the old entries.
VulkanRenderer::Impl::Target* VulkanRenderer::Impl::picture_target(uint32_t address) {
    if (const std::optional<uint32_t> forced = show_target()) {
        if (auto found = targets.find(*forced); found != targets.end()) return &found->second;
    }
    if (auto found = targets.find(address); found != targets.end()) return &found->second;
    if (auto found = targets.find(last_drawn_address); found != targets.end()) return &found->second;
    return nullptr;
}

// Returns false at once when the renderer is not available, otherwise whatever finish_present
// reports. The trace lines and the camera must be handled before the per-frame counts and views
// are cleared, and the picture is chosen after the writeback is recorded.
bool VulkanRenderer::Impl::present(uint32_t address,
                                   std::optional<std::chrono::steady_clock::time_point> target_time) {
    if (!available) return false;
    // A flip can arrive with no frame open; one is opened here so that the steps below run the
    // same way for it.
    if (!frame_open) begin_frame();
    // The batch goes first because Vulkan accepts draws only inside a render pass, while image
    // copies are allowed only outside one, so the pass has to be closed before the later steps.
    flush_batch();
    if (pass_open) end_pass();
    if (planner.switches.trace_3d && transformed_draws != 0)
        std::cout << frame_3d_line(frames_presented, through_draws, transformed_draws, address, planner.stats3d);

    static const bool trace_camera = env_set("TRACE_CAMERA");
    // A frame without views leaves camera and last_yaw as they were. The old yaw is passed in
    // before it is overwritten, so the next frame with views is measured against the last one that
    // had any.
    if (!camera_views.empty()) {
        camera = camera_from_views(camera_views, last_yaw);
        last_yaw = camera.yaw;
        if (trace_camera) {
            // std::fixed and setprecision stay set on std::cout, so its state is saved and put
            // back; otherwise later numbers from other code would print differently. The stick is
            // printed around its centre: a raw 128 shows as 0, a raw 0 as -128.
            const std::ios_base::fmtflags flags = std::cout.flags();
            const std::streamsize precision = std::cout.precision();
            std::cout << "[camera] frame " << frames_presented << " stick=" << int(pad.pad.rx) - 128 << ","
                      << int(pad.pad.ry) - 128 << std::fixed << std::setprecision(4) << " yaw=" << camera.yaw
                      << " pitch=" << camera.pitch << " turn=" << camera.yaw_change << std::setprecision(1)
                      << " pos=" << camera.eye[0] << "," << camera.eye[1] << "," << camera.eye[2]
                      << " views=" << camera_views.size() << '\n';
            std::cout.flags(flags);
            std::cout.precision(precision);
        }
    }
    // Views and draw counts belong to one frame and start from nothing for the next, whether or
    // not they were traced.
    camera_views.clear();
    planner.stats3d.reset();
    through_draws = 0;
    transformed_draws = 0;
    // Prints when frames_presented is 0, 300, 600 and so on. The two counts are not reset here, so
    // each line shows running totals.
    if (planner.switches.check_direct && frames_presented % 300 == 0) {
        std::cout << "[direct-check] " << planner.direct_checks << " draws compared, " << planner.direct_differences
                  << " differed" << std::endl;
    }

    static const bool no_fb_textures = env_set("NO_FB_TEXTURES");
    if (!no_fb_textures) record_writeback(address);

    Target* target = picture_target(address);
    // picture_target returns only the entry, which may sit under another address than the flipped
    // one, so its key is found by comparing pointers. It stays 0 when there is no picture.
    // capture_frame and hold_frame look the target up by this address later.
    shown_address = 0;
    if (target != nullptr) {
        for (const auto& [at, t] : targets) {
            if (&t == target) shown_address = at;
        }
    }
    // Only a change of address moves the pair on: after flips to A, A and B, the previous address
    // is A and the current one B. Without the test the second A would overwrite the history.
    if (address != display_address) {
        previous_display_address = display_address;
        display_address = address;
    }
    // Presented now, or taken into the interpolation history (renderer_pacing.cpp). A held
    // picture (a menu is open) is shown whatever the game drew since.
    // Either way finish_present's deferred resize check follows a present that reached the window or the
    // interpolation history; a frame that fast-forward thinned does not count.
    if (frame_held && held_target.color_image != VK_NULL_HANDLE) {
        return finish_present(*this, target_time, held_target.color_image, {held_target.width, held_target.height},
                              shown_address);
    }
    if (target != nullptr) {
        return finish_present(*this, target_time, target->color_image, {target->width, target->height},
                              shown_address);
    }
    // With nothing to show, a null image still goes through finish_present, with the current
    // target size as its extent.
    return finish_present(*this, target_time, VK_NULL_HANDLE, target_extent, shown_address);
}

bool VulkanRenderer::present(uint32_t address, std::optional<std::chrono::steady_clock::time_point> target) {
    return impl_ != nullptr && impl_->present(address, target);
}

// Follows the same fallback as picture_target but ignores the forced address. It fills in only the
// kind and size from the map and records nothing; without a match the default PresentImage is
// returned.
PresentImage VulkanRenderer::display_image(uint32_t address) const {
    PresentImage image;
    if (impl_ == nullptr || !impl_->available) return image;
    auto found = impl_->targets.find(address);
    if (found == impl_->targets.end()) found = impl_->targets.find(impl_->last_drawn_address);
    if (found == impl_->targets.end()) return image;
    image.kind = PresentImage::vulkan_target;
    image.width = found->second.width;
    image.height = found->second.height;
    return image;
}

// The colour of a target as it is now, width x height RGBA pixels; false when it cannot be read.
static bool read_target(VulkanRenderer::Impl& s, VulkanRenderer::Impl::Target& t, std::vector<uint8_t>& pixels) {
    // The width is widened first so the whole product is computed in 64 bits; 480 x 272 gives
    // 522240 bytes.
    const VkDeviceSize bytes = VkDeviceSize{t.width} * 4 * t.height;

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(s.device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
    // Null handles are skipped, so this one cleanup serves each exit from here on, whether or not
    // the memory was allocated.
    auto release = [&] {
        if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(s.device, buffer, nullptr);
        if (memory != VK_NULL_HANDLE) vkFreeMemory(s.device, memory, nullptr);
    };
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(s.device, buffer, &needs);
    // Coherent memory lets the CPU read the copy without invalidating the mapped range first.
    const uint32_t type = memory_type(s.memory_properties, needs.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (vkAllocateMemory(s.device, &alloc, nullptr, &memory) != VK_SUCCESS ||
        vkBindBufferMemory(s.device, buffer, memory, 0) != VK_SUCCESS) {
        release();
        return false;
    }

    VkCommandBufferAllocateInfo cb_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cb_info.commandPool = s.command_pool;
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(s.device, &cb_info, &cb) != VK_SUCCESS) {
        release();
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    // The target is expected in the colour attachment layout. The second barrier below returns it
    // there, because the next pass or copy assumes that layout again.
    s.barrier(cb, t.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    // Row length and image height stay 0, which Vulkan takes as tightly packed rows; that is what
    // makes the buffer exactly width x height x 4 bytes.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {t.width, t.height, 1};
    vkCmdCopyImageToBuffer(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    s.barrier(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    s.queue_submit(submit, VK_NULL_HANDLE, "a frame capture");
    // No fence is used: the queue is drained instead, so the copy is complete before the command
    // buffer is freed and the memory is read.
    vkQueueWaitIdle(s.queue);
    vkFreeCommandBuffers(s.device, s.command_pool, 1, &cb);

    // Like every other read-back, a mapping that fails answers false.
    void* mapped = nullptr;
    if (vkMapMemory(s.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS || mapped == nullptr) {
        release();
        return false;
    }
    pixels.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + bytes);
    vkUnmapMemory(s.device, memory);
    release();

    return true;
}

// Writes the target that the last present chose, at its internal size rather than the window's. It
// answers false when no target has that address any more. The overlay is stamped onto the pixels
// afterwards, since the copy is taken from the target alone.
bool VulkanRenderer::capture_frame(const std::string& path) {
    if (impl_ == nullptr || !impl_->available) return false;
    Impl& s = *impl_;
    vkDeviceWaitIdle(s.device);
    auto found = s.targets.find(s.shown_address);
    if (found == s.targets.end()) return false;
    Impl::Target& t = found->second;
    std::vector<uint8_t> pixels;
    if (!read_target(s, t, pixels)) return false;
    if (s.perf_overlay_shown && !s.overlay_pixels.empty()) stamp_overlay(pixels, t.width, t.height, s.overlay_pixels);
    return write_bmp(path, pixels.data(), t.width, t.height, false);
}

// Answers an empty list while a frame is open, since that frame's commands are not yet submitted
// and the read would miss them.
std::vector<GeBackend::TargetPicture> VulkanRenderer::target_pictures() {
    std::vector<GeBackend::TargetPicture> pictures;
    if (impl_ == nullptr || !impl_->available || impl_->frame_open) return pictures;
    Impl& s = *impl_;
    vkDeviceWaitIdle(s.device);
    for (auto& [address, t] : s.targets) {
        // Bits 24 to 28 of the address must equal 4: 0x04000000 and 0x44000000 pass, 0x08000000
        // does not. A target without ready layouts is skipped because read_target's first barrier
        // names the colour attachment layout as the current one.
        if (((address >> 24) & 0x1F) != 4 || !t.layouts_ready || t.stride < 480) continue;
        GeBackend::TargetPicture picture{address, t.width, t.height, {}};
        // A target that cannot be read is left out and the others are still returned.
        if (read_target(s, t, picture.rgba)) pictures.push_back(std::move(picture));
    }
    return pictures;
}

}  // namespace halvard::gpu
