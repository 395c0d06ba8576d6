// GPU diagnostics: breadcrumbs, the device-loss report, GPU time, the performance overlay
// and window captures.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "kit/gpu/bmp_writer.h"
#include "kit/gpu/vulkan/device_choice.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"
#include "runtime/replace_file.h"

namespace halvard::gpu {

// Brackets progress with one number written twice: word 0 when the GPU's front end reaches this
// point, word 4 bytes later when all earlier work has finished. Numbers start at 1, so 0 can mean
// that no mark was passed. Without the marker extension function nothing is recorded.
void VulkanRenderer::Impl::mark_breadcrumb(VkCommandBuffer cb, const std::string& label) {
    if (write_buffer_marker == nullptr) return;
    const uint32_t n = ++breadcrumb_count;
    breadcrumb_labels->set(n, label + " (frame " + std::to_string(frames_presented) + ")");
    write_buffer_marker(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, breadcrumb_buffer.buffer, 0, n);
    write_buffer_marker(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, breadcrumb_buffer.buffer, 4, n);
}

// Prints how far the GPU came and ends the process; it does not return. With 12 marks recorded, 9
// reached and 7 finished, the work around marks 8 and 9 was in progress. Without marker words the
// report gets a null pointer, but breadcrumb_labels must exist either way.
void VulkanRenderer::Impl::device_lost(const std::string& what) {
    Breadcrumbs marks;
    if (breadcrumb_words != nullptr) {
        marks.finished = breadcrumb_words[1];
        marks.reached = breadcrumb_words[0];
        marks.recorded = breadcrumb_count;
    }
    const std::string report =
        device_loss_report(what, breadcrumb_words != nullptr ? &marks : nullptr, *breadcrumb_labels);
    // Flushed by hand, because _exit skips the flushing a normal exit does.
    std::cout << report;
    std::cout.flush();
    std::fflush(stdout);
    // Nothing of the lost device can be released safely: end without unwinding or exit handlers.
    _exit(3);
}

// Waits without a time limit. A lost device ends the process here, so callers only have to handle
// the other results. The test switch replaces the result after the real wait, which exercises the
// same path.
VkResult VulkanRenderer::Impl::wait_fence(VkFence fence, const std::string& what) {
    VkResult result = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (renderer_switches().test_device_lost) result = VK_ERROR_DEVICE_LOST;
    if (result == VK_ERROR_DEVICE_LOST) device_lost(what);
    return result;
}

VkResult VulkanRenderer::Impl::queue_submit(const VkSubmitInfo& submit, VkFence fence, const std::string& what) {
    VkResult result = vkQueueSubmit(queue, 1, &submit, fence);
    if (renderer_switches().test_device_lost) result = VK_ERROR_DEVICE_LOST;
    if (result == VK_ERROR_DEVICE_LOST) device_lost(what);
    return result;
}

// Reads the timestamps of a slot's earlier frame without waiting for them. Each slot owns 32
// queries, so slot 1 starts at query 32.
void VulkanRenderer::Impl::collect_gpu_time(uint32_t slot) {
    const uint32_t n = frames[slot].query_count;
    if (timestamp_pool == VK_NULL_HANDLE || n == 0) return;
    // Reset before reading, so the same queries are not added twice, whatever the result.
    frames[slot].query_count = 0;
    std::vector<TimestampEntry> entries(n);
    const VkResult result =
        vkGetQueryPoolResults(device, timestamp_pool, 32 * slot, n, n * sizeof(TimestampEntry), entries.data(),
                              sizeof(TimestampEntry), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    // VK_NOT_READY is accepted because each entry carries its own availability word, which
    // timestamp_ticks receives along with the values. A single timestamp has no span to measure.
    if ((result != VK_SUCCESS && result != VK_NOT_READY) || n == 1) return;
    const auto ticks = timestamp_ticks(entries, timestamp_mask);
    // The period is in nanoseconds per tick, and the division gives milliseconds: 2,000,000 ticks
    // of 1 ns are 2.0 ms.
    if (ticks) perf::add_gpu_time(double(*ticks) * timestamp_period / 1'000'000.0);
}

// Makes the overlay's image, its CPU pixels and the staging buffers. The image is only copied into
// and blitted from, hence the transfer usages alone. overlay_ready is set last, so a failure
// partway leaves it unset.
bool VulkanRenderer::Impl::create_overlay(std::string& error) {
    VkImageView no_view = VK_NULL_HANDLE;
    if (!create_image(perf::kOverlayWidth, perf::kOverlayHeight, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, overlay_image, overlay_memory,
                      no_view, VK_IMAGE_ASPECT_COLOR_BIT, error)) {
        return false;
    }
    overlay_pixels.assign(size_t{perf::kOverlayWidth} * perf::kOverlayHeight, 0);
    for (MappedBuffer& staging : overlay_staging) {
        if (!create_mapped_buffer(VkDeviceSize{perf::kOverlayWidth} * perf::kOverlayHeight * 4,
                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error)) {
            return false;
        }
    }
    overlay_ready = true;
    return true;
}

// Draws the overlay on the CPU and scales it onto image, which must be in TRANSFER_DST layout and
// stays in it. A game area too small for the scaled picture gets none.
void VulkanRenderer::Impl::record_overlay(VkCommandBuffer cb, VkImage image) {
    const uint32_t k = perf::overlay_scale(game_rect.extent.height);
    if (game_rect.extent.width < 200 * k || game_rect.extent.height < 76 * k) return;
    perf::draw_overlay(overlay_pixels.data());
    // Each command buffer has its own staging: 0 and 1 for the frame slots, 3 for the second
    // present buffer, 2 for anything else. Writing one therefore leaves alone the bytes another
    // submission may still be copying.
    const uint32_t which = cb == frames[0].commands ? 0 : cb == frames[1].commands ? 1 : cb == present_commands[1] ? 3 : 2;
    std::memcpy(overlay_staging[which].mapped, overlay_pixels.data(), overlay_pixels.size() * 4);
    barrier(cb, overlay_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {perf::kOverlayWidth, perf::kOverlayHeight, 1};
    vkCmdCopyBufferToImage(cb, overlay_staging[which].buffer, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &copy);
    barrier(cb, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    // No layout change: this orders the blit after the transfers that already wrote to the image.
    barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    const int32_t x = game_rect.offset.x;
    const int32_t y = game_rect.offset.y;
    const int32_t ki = static_cast<int32_t>(k);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(perf::kOverlayWidth), int32_t(perf::kOverlayHeight), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // At k = 2 the picture covers (8, 8) to (400, 152) from the corner of the game area. NEAREST
    // keeps its pixels as sharp blocks.
    blit.dstOffsets[0] = {x + 4 * ki, y + 4 * ki, 0};
    blit.dstOffsets[1] = {x + 200 * ki, y + 76 * ki, 1};
    vkCmdBlitImage(cb, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   1, &blit, VK_FILTER_NEAREST);
}

// The capture buffer for the swapchain image; any failure drops the capture with its message
// rather than copying into a buffer that does not exist.
bool VulkanRenderer::Impl::record_capture(VkCommandBuffer cb, VkImage image) {
    // Shared exit for the failures below. It frees what exists, clears the handles and paths, and
    // runs before any command is recorded, so on false the image is still in TRANSFER_DST layout.
    const auto fail = [&] {
        if (capture_buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, capture_buffer, nullptr);
        if (capture_memory != VK_NULL_HANDLE) vkFreeMemory(device, capture_memory, nullptr);
        capture_buffer = VK_NULL_HANDLE;
        capture_memory = VK_NULL_HANDLE;
        for (const std::string& path : capture_paths) std::cout << "[render] cannot write " << path << '\n';
        std::cout.flush();
        capture_paths.clear();
        return false;
    };
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes per pixel, so the swapchain format must be a 32-bit one.
    info.size = VkDeviceSize{swapchain_extent.width} * swapchain_extent.height * 4;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &info, nullptr, &capture_buffer) != VK_SUCCESS) {
        // A failed creation yields no buffer, and the null handle keeps fail from destroying one.
        capture_buffer = VK_NULL_HANDLE;
        return fail();
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, capture_buffer, &needs);
    const HostMemoryType type = host_memory_type(memory_properties, needs.memoryTypeBits, false);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type.found ? type.index : 0;
    if (vkAllocateMemory(device, &alloc, nullptr, &capture_memory) != VK_SUCCESS) {
        capture_memory = VK_NULL_HANDLE;
        return fail();
    }
    if (vkBindBufferMemory(device, capture_buffer, capture_memory, 0) != VK_SUCCESS) return fail();
    // From here on the capture succeeds, and the caller finds the image in TRANSFER_SRC layout
    // when true is returned.
    barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {swapchain_extent.width, swapchain_extent.height, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, capture_buffer, 1, &copy);
    // Kept for write_capture, which must use the size the buffer was made for and not a later
    // swapchain extent.
    capture_width = swapchain_extent.width;
    capture_height = swapchain_extent.height;
    return true;
}

// Second half of a capture, for after record_capture returned true and its commands were submitted
// with this fence. The wait comes first because the pixels are complete, and the buffer free to
// destroy, only once the GPU is done.
void VulkanRenderer::Impl::write_capture(VkFence fence) {
    wait_fence(fence, "a window capture");
    void* mapped = nullptr;
    const bool mapped_ok = vkMapMemory(device, capture_memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
    // Tells the writer that blue comes first in memory, so it can put the channels in order.
    const bool bgr = swapchain_format == VK_FORMAT_B8G8R8A8_UNORM || swapchain_format == VK_FORMAT_B8G8R8A8_SRGB;
    // One mapping serves all paths. If mapping failed, no file is attempted and each path gets the
    // failure message.
    for (const std::string& path : capture_paths) {
        std::string why;
        if (mapped_ok &&
            write_bmp(path, static_cast<const uint8_t*>(mapped), capture_width, capture_height, bgr, &why)) {
            std::cout << "[render] window " << capture_width << "x" << capture_height << " -> " << path << '\n';
        } else {
            // A name that is not a regular file says what it is.
            const bool refused = !corvane::replacement_refusal(path).empty();
            std::cout << "[render] cannot write " << path << (refused ? " (" + why + ")" : std::string()) << '\n';
        }
    }
    if (mapped_ok) vkUnmapMemory(device, capture_memory);
    std::cout.flush();
    vkDestroyBuffer(device, capture_buffer, nullptr);
    vkFreeMemory(device, capture_memory, nullptr);
    // Null handles and an empty path list leave the state ready for the next capture.
    capture_buffer = VK_NULL_HANDLE;
    capture_memory = VK_NULL_HANDLE;
    capture_paths.clear();
}

}  // namespace halvard::gpu
