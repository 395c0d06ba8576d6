// Presents a second of a cleared 960 x 544 render target with the IMMEDIATE present mode:
// in-between frames at 120 Hz need at least 200. Beside it, taking turns with it second by
// second, a bare present loop on a second window of the swapchain's size, with none of the
// renderer's code: acquire, clear the swapchain image, present; and the same loop with one
// linear blit of a picture of that size into the image, the copy every present of a picture
// makes. When ours is close to the second, the time is the driver's own blit and present. Needs
// a window: run it under xvfb-run with lavapipe where there is no display. The settings come
// from a fresh data folder.

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// A swapchain of its own on a window of its own, made with the renderer's device and queue.
class BarePresenter {
public:
    // Builds window, surface, swapchain, command pool, command buffers and sync objects in that
    // order, on the device and queue family of `s`. Any failed step returns false at once and
    // leaves what was already made in the members. As `s_` is set first, `stop` can then release a
    // half-built presenter, so it has to be called after a failure too.
    bool start(halvard::gpu::VulkanRenderer::Impl& s, VkExtent2D extent, VkPresentModeKHR wanted) {
        s_ = &s;
        window_ = SDL_CreateWindow("bare present", int(extent.width), int(extent.height), SDL_WINDOW_VULKAN);
        if (!window_ || !SDL_Vulkan_CreateSurface(window_, s.instance, nullptr, &surface_)) return false;
        // The queue family was chosen by the renderer, not for this second surface, so its ability
        // to present here has to be asked for before a swapchain is made.
        VkBool32 supported = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(s.physical_device, s.queue_family, surface_, &supported);
        if (!supported) return false;
        VkSurfaceCapabilitiesKHR caps{};
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s.physical_device, surface_, &caps);
        uint32_t count = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, surface_, &count, nullptr);
        std::vector<VkPresentModeKHR> modes(count);
        vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, surface_, &count, modes.data());
        // FIFO is the one mode Vulkan requires wherever a surface can be presented to, so it is
        // the fallback. The choice is kept in `mode_` because a FIFO rate is tied to the display's
        // refresh and the printed result has to name it.
        mode_ = std::find(modes.begin(), modes.end(), wanted) != modes.end() ? wanted : VK_PRESENT_MODE_FIFO_KHR;
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surface_;
        // At least two images, within the surface's limits; a maximum of 0 means there is none. A
        // minimum of 1 with a maximum of 8 asks for 2, a minimum of 3 with no maximum asks for 3,
        // and a maximum of 1 brings the request down to 1.
        info.minImageCount = std::max(caps.minImageCount, 2u);
        if (caps.maxImageCount != 0) info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
        info.imageFormat = s.swapchain_format;
        info.imageColorSpace = s.surface_format.colorSpace;
        // A current width of 0xFFFFFFFF means that the surface takes its size from the swapchain,
        // so the caller's extent is used. Otherwise the surface dictates the size, which may
        // differ from the one asked for; later code has to read `extent()` rather than assume its
        // own value.
        info.imageExtent = caps.currentExtent.width != 0xFFFFFFFF ? caps.currentExtent : extent;
        info.imageArrayLayers = 1;
        // TRANSFER_DST is what allows `present_one` to clear the images and blit into them
        // directly, without a render pass.
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = caps.currentTransform;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        info.presentMode = mode_;
        info.clipped = VK_TRUE;
        if (vkCreateSwapchainKHR(s.device, &info, nullptr, &swapchain_) != VK_SUCCESS) return false;
        extent_ = info.imageExtent;
        // The driver may create more images than the minimum asked for, so the count is read back,
        // and both `images_` and `rendered_` are sized from it.
        vkGetSwapchainImagesKHR(s.device, swapchain_, &count, nullptr);
        images_.resize(count);
        vkGetSwapchainImagesKHR(s.device, swapchain_, &count, images_.data());
        VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Needed because `present_one` resets its two command buffers one at a time rather than
        // the whole pool.
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = s.queue_family;
        if (vkCreateCommandPool(s.device, &pool_info, nullptr, &pool_) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = pool_;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 2;
        if (vkAllocateCommandBuffers(s.device, &alloc, commands_.data()) != VK_SUCCESS) return false;
        const VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // The fences start signalled because `present_one` waits on its slot's fence before it has
        // ever submitted with it. Unsignalled, the very first call would wait forever.
        fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        for (int i = 0; i < 2; ++i) {
            if (vkCreateSemaphore(s.device, &semaphore_info, nullptr, &acquired_[i]) != VK_SUCCESS ||
                vkCreateFence(s.device, &fence_info, nullptr, &fences_[i]) != VK_SUCCESS)
                return false;
        }
        // One semaphore for each swapchain image, not for each frame slot. A slot's fence tells
        // that the submit has finished, not that the present has consumed its semaphore; getting
        // the same image back from an acquire is what shows that the earlier present is done with
        // it.
        rendered_.resize(images_.size());
        for (VkSemaphore& semaphore : rendered_) {
            if (vkCreateSemaphore(s.device, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) return false;
        }
        return true;
    }

    // Records, submits and presents one frame, with at most two in flight. The slot picks the
    // fence, command buffer and acquire semaphore, while the acquired image index picks the image
    // and the semaphore the present waits on. The two numbers are independent and must not be
    // swapped.
    void present_one() {
        VkDevice device = s_->device;
        // Slots run 0, 1, 0, 1, so the third call takes slot 0 again and waits for the first
        // call's submit. Only after that wait may the slot's command buffer be reset and its
        // acquire semaphore be used again.
        const uint32_t slot = frame_++ % 2;
        vkWaitForFences(device, 1, &fences_[slot], VK_TRUE, UINT64_MAX);
        vkResetFences(device, 1, &fences_[slot]);
        uint32_t index = 0;
        vkAcquireNextImageKHR(device, swapchain_, UINT64_MAX, acquired_[slot], VK_NULL_HANDLE, &index);
        VkCommandBuffer cb = commands_[slot];
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &begin);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // UNDEFINED lets the driver drop the image's old contents, which is fine because the clear
        // below overwrites all of it. It also makes the same barrier fit an image that has never
        // been presented.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = images_[index];
        barrier.subresourceRange = range;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        const VkClearColorValue colour{{0.2f, 0.3f, 0.4f, 1.0f}};
        vkCmdClearColorImage(cb, images_[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        if (blit_from) {
            // The one copy any present of a picture makes: a colour image of the same size into the swapchain.
            VkImageMemoryBarrier source = barrier;
            source.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            source.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            source.image = blit_from;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &source);
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            blit.dstSubresource = blit.srcSubresource;
            // Offset 0 of both boxes stays at zero from the initialiser, and equal far corners
            // make the blit one to one. The source must be at least this large, which `main`
            // ensures by comparing the sizes first.
            blit.srcOffsets[1] = {int32_t(extent_.width), int32_t(extent_.height), 1};
            blit.dstOffsets[1] = blit.srcOffsets[1];
            vkCmdBlitImage(cb, blit_from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images_[index],
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
            // Puts the picture back into the colour attachment layout, the one the next blit names
            // as its old layout and the one it had when it was handed over.
            std::swap(source.oldLayout, source.newLayout);
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &source);
        }
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        vkEndCommandBuffer(cb);
        // The acquire semaphore holds back only the colour output stage, yet the clear is a
        // transfer. It still waits, because the first barrier's ALL_COMMANDS source scope includes
        // colour output and so chains the layout change and the clear behind the acquire.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired_[slot];
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered_[index];
        vkQueueSubmit(s_->queue, 1, &submit, fences_[slot]);
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &rendered_[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain_;
        present.pImageIndices = &index;
        vkQueuePresentKHR(s_->queue, &present);
    }

    // Works after a full or a partial `start`: handles never made are still null, which the Vulkan
    // destroy calls accept or the checks skip. The device must be idle first, and the swapchain
    // goes before its surface and the surface before its window. Clearing `s_` makes a second call
    // do nothing.
    void stop() {
        if (!s_) return;
        VkDevice device = s_->device;
        vkDeviceWaitIdle(device);
        for (VkSemaphore semaphore : rendered_) vkDestroySemaphore(device, semaphore, nullptr);
        for (int i = 0; i < 2; ++i) {
            vkDestroySemaphore(device, acquired_[i], nullptr);
            vkDestroyFence(device, fences_[i], nullptr);
        }
        if (pool_) vkDestroyCommandPool(device, pool_, nullptr);
        if (swapchain_) vkDestroySwapchainKHR(device, swapchain_, nullptr);
        if (surface_) vkDestroySurfaceKHR(s_->instance, surface_, nullptr);
        if (window_) SDL_DestroyWindow(window_);
        s_ = nullptr;
    }

    VkExtent2D extent() const { return extent_; }
    VkPresentModeKHR mode() const { return mode_; }
    // When set, each present also blits this image (in colour-attachment layout, of the swapchain's size).
    VkImage blit_from = VK_NULL_HANDLE;

private:
    // Borrowed from the renderer, which must outlive this object's use of it. Non-null also tells
    // `stop` that there may be something to release.
    halvard::gpu::VulkanRenderer::Impl* s_ = nullptr;
    SDL_Window* window_ = nullptr;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkPresentModeKHR mode_ = VK_PRESENT_MODE_FIFO_KHR;
    VkExtent2D extent_{};
    std::vector<VkImage> images_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    std::array<VkCommandBuffer, 2> commands_{};
    std::array<VkSemaphore, 2> acquired_{};
    std::array<VkFence, 2> fences_{};
    std::vector<VkSemaphore> rendered_;
    uint64_t frame_ = 0;
};

// Presents for one second; returns the presents made and adds the seconds taken.
uint32_t one_second(const std::function<void()>& present, double& seconds) {
    // The clock is checked before each present, so the last one runs past the second. The time
    // really taken is added instead of a flat 1, which keeps a slow present from inflating the
    // rate.
    const auto start = Clock::now();
    uint32_t presents = 0;
    while (Clock::now() - start < std::chrono::seconds(1)) {
        present();
        ++presents;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return presents;
}

const char* mode_name(VkPresentModeKHR mode) {
    return mode == VK_PRESENT_MODE_IMMEDIATE_KHR ? "IMMEDIATE" : "FIFO (no IMMEDIATE on this surface)";
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_vulkan_present",
         "Presents a second of a render target beside a bare present loop. Needs a window."});
    const bench::FreshDataFolder folder("bench-vulkan-present");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().internal_scale = 2;

    halvard::gpu::VulkanRenderer renderer;
    if (!bench::start_renderer(renderer, "bench_vulkan_present", "present benchmark")) return 1;
    auto& s = *renderer.state();
    // One whole frame through the renderer: a pass on the target, a clear of its full area, then
    // submit and present. The clear has to sit between `begin_pass` and `end_pass`, since
    // vkCmdClearAttachments is valid only inside a render pass.
    const auto present_ours = [&] {
        renderer.begin_frame();
        auto* target = s.begin_pass(0x04000000, 512, 3);
        const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {{{0.2f, 0.3f, 0.4f, 1.0f}}}};
        const VkClearRect rect{{{0, 0}, {target->width, target->height}}, 0, 1};
        vkCmdClearAttachments(s.commands, 1, &clear, 1, &rect);
        s.end_pass();
        s.submit_and_present(s.commands, s.current_fence, target->color_image, {target->width, target->height}, true,
                             true);
    };
    BarePresenter bare;
    const bool have_bare = bare.start(s, s.swapchain_extent, VK_PRESENT_MODE_IMMEDIATE_KHR);
    // Not fatal: without the bare loop the renderer's own rate is still measured and printed, only
    // with nothing beside it.
    if (!have_bare) std::fprintf(stderr, "bench_vulkan_present: no bare present loop: %s\n", SDL_GetError());
    const auto present_bare = [&] { bare.present_one(); };

    // Run once before `targets` is looked at, so that the pass has had its render target made and
    // there is a picture to blit.
    present_ours();
    // The blit reads the picture at the bare swapchain's size, so only a picture of that size will do.
    VkImage picture = VK_NULL_HANDLE;
    if (!s.targets.empty()) {
        const auto& target = s.targets.begin()->second;
        if (target.width == bare.extent().width && target.height == bare.extent().height) picture = target.color_image;
    }
    const auto present_bare_blit = [&] {
        // Set only around the call, because `present_bare` shares the same presenter and must go
        // on measuring a frame without the blit.
        bare.blit_from = picture;
        bare.present_one();
        bare.blit_from = VK_NULL_HANDLE;
    };
    for (int i = 0; i < 30; ++i) {  // warm up
        present_ours();
        if (have_bare) present_bare();
        if (have_bare && picture) present_bare_blit();
    }
    // The sides take turns second by second, for the same time each, so a change of load favours none.
    struct Side {
        std::function<void()> present;
        uint32_t presents = 0;
        double seconds = 0;
    };
    // The order fixes the indices used in the printing: 0 is ours, 1 the bare loop, 2 the bare
    // loop with the blit. The blit side is added only after the bare one, so three entries mean
    // that all of these places hold.
    std::vector<Side> sides{{present_ours}};
    if (have_bare) {
        sides.push_back({present_bare});
        if (picture) sides.push_back({present_bare_blit});
    }
    for (int round = 0; round < 3; ++round) {
        for (Side& side : sides) {
            side.presents += one_second(side.present, side.seconds);
            // Outside the timed part, so work one side still has queued is not paid for by the
            // next.
            vkDeviceWaitIdle(s.device);
        }
    }
    // Total presents over total seconds of the three rounds, not a mean of three rates: 600
    // presents in 3.02 s print as 199.
    const auto rate = [&](size_t i) { return sides[i].presents / sides[i].seconds; };
    std::printf("bench_vulkan_present: %u x %u target into a %u x %u window, %s, %.0f presents a second (goal: at "
                "least 200)\n",
                s.target_extent.width, s.target_extent.height, s.swapchain_extent.width, s.swapchain_extent.height,
                mode_name(s.present_mode), rate(0));
    if (sides.size() > 1)
        std::printf("  bare present loop, an empty frame (a cleared %u x %u swapchain image), %s: %.0f presents a "
                    "second\n",
                    bare.extent().width, bare.extent().height, mode_name(bare.mode()), rate(1));
    if (sides.size() > 2)
        std::printf("  bare present loop with one linear blit of a %u x %u image into it: %.0f presents a second "
                    "(ours %.2f of it)\n",
                    bare.extent().width, bare.extent().height, rate(2), rate(0) / rate(2));
    // Must come before the renderer's shutdown, as it destroys its objects through the renderer's
    // device and instance. It is called even when `start` failed, to release what had been made by
    // then.
    bare.stop();
    renderer.shutdown();
    return 0;
}
