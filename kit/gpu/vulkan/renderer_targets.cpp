// Render targets, one per guest frame-buffer address, and the render passes into them.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "kit/gpu/vulkan/render_pass_layout.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"

namespace halvard::gpu {

// Looks for a target in three places: the map, the recycled one, then a new one. The stride counts
// only when the target is first made; a known address returns its target at the size it already
// has. Returns null with error set when creation fails.
VulkanRenderer::Impl::Target* VulkanRenderer::Impl::target_for(uint32_t address, std::string& error, uint32_t stride) {
    auto found = targets.find(address);
    if (found != targets.end()) return &found->second;
    Target target;
    // Narrow frame buffers (a stride below 480) are drawn at the PSP's own size.
    if (stride >= 1 && stride <= 479) {
        target.width = 480;
        target.height = 272;
    } else {
        // A stride of 0 lands here too, as does anything from 480 up.
        target.width = target_extent.width;
        target.height = target_extent.height;
    }
    // Images can't be resized, so only an exact match in both dimensions can be reused.
    if (recycled_target && recycled_target->width == target.width && recycled_target->height == target.height) {
        Target& reused = *recycled_target;
        // Its images, framebuffer and sets stay; what it held of its old frame buffer goes.
        reused.layouts_ready = false;
        reused.stride = 512;
        reused.pixel_format = 3;
        reused.snapshot_frame = 0;
        reused.version = 0;
        reused.guest_words.clear();
        reused.copied_version = 0;
        reused.copy_valid = false;
        reused.drawn_stamp = 0;
        Target& made = targets.emplace(address, std::move(reused)).first->second;
        // This empties the slot without freeing anything: Vulkan handles are released by
        // destroy_target alone, and the map entry now owns them.
        recycled_target.reset();
        return &made;
    }
    if (!create_target(target, error)) {
        // create_target may stop halfway; destroy_target releases the handles that were made and
        // skips the null ones. Nothing has entered the map yet.
        destroy_target(target);
        return nullptr;
    }
    if (renderer_switches().trace_fb_textures) {
        std::printf("[fbtex] frame %llu new render target 0x%x (%ux%u)\n",
                    static_cast<unsigned long long>(frames_presented), address, target.width, target.height);
        std::fflush(stdout);
    }
    return &targets.emplace(address, target).first->second;
}

// Counts 4 bytes a pixel for colour, 8 or 4 for depth and stencil, and 4 more if a copy image
// exists. At 480 by 272 with the 8-byte depth format and no copy that is 130560 * 12 = 1566720.
// The driver's padding isn't counted. The widening comes first so that the product is worked out
// in 64 bits.
uint64_t VulkanRenderer::Impl::target_bytes_of(const Target& t) const {
    const uint64_t depth = depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT ? 8 : 4;
    const uint64_t copy = t.copy_image != VK_NULL_HANDLE ? 4 : 0;
    return uint64_t{t.width} * t.height * (4 + depth + copy);
}

// Drops the least recently drawn targets until one more of this size fits both the count and the
// byte limit. The last one dropped is kept in recycled_target if its size matches, ready for
// target_for to take over.
void VulkanRenderer::Impl::make_room_for_target(uint32_t width, uint32_t height) {
    Target size;
    size.width = width;
    size.height = height;
    const uint64_t bytes = target_bytes_of(size);
    uint64_t held = 0;
    for (const auto& [address, t] : targets) held += target_bytes_of(t);
    while (!targets.empty() && (targets.size() >= max_targets || held + bytes > max_target_bytes)) {
        // Never the open pass's, the shown one, nor one whose write-back is still to reach
        // guest memory.
        auto kept = [&](uint32_t address) {
            if ((pass_open && address == pass_address) || address == shown_address || address == last_drawn_address)
                return true;
            if (collected_ready && collected_frame.address == address) return true;
            for (const FrameSlot& slot : frames)
                if (slot.writeback_pending && slot.writeback_frame.address == address) return true;
            return false;
        };
        // The lowest drawn_stamp among the targets that may go is the oldest. With stamps 7, 3 and
        // 9, and 3 on screen, the one stamped 7 is dropped.
        auto victim = targets.end();
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            if (kept(it->first)) continue;
            if (victim == targets.end() || it->second.drawn_stamp < victim->second.drawn_stamp) victim = it;
        }
        // With every target kept there is nothing to drop, and the new one is made over the limit.
        if (victim == targets.end()) return;
        // The min keeps the unsigned total from wrapping below zero.
        held -= std::min(held, target_bytes_of(victim->second));
        ++targets_dropped;
        if (renderer_switches().trace_fb_textures) {
            std::printf("[fbtex] frame %llu render target 0x%x dropped for room\n",
                        static_cast<unsigned long long>(frames_presented), victim->first);
            std::fflush(stdout);
        }
        // The frame being recorded, and the one before it, may still draw or sample it: its
        // images go when this frame slot comes round again, unless the new target takes them.
        if (recycled_target) frames[frame_slot].retired_targets.push_back(std::move(*recycled_target));
        recycled_target = std::move(victim->second);
        targets.erase(victim);
    }
    // Also catches a recycled target left from an earlier call; one of the wrong size would only
    // hold memory.
    if (recycled_target && (recycled_target->width != width || recycled_target->height != height)) {
        frames[frame_slot].retired_targets.push_back(std::move(*recycled_target));
        recycled_target.reset();
    }
}

// Frees at once, so the GPU must have finished the slot's previous work before this is called.
void VulkanRenderer::Impl::destroy_retired_targets(FrameSlot& slot) {
    for (Target& t : slot.retired_targets) destroy_target(t);
    slot.retired_targets.clear();
}

// Makes the images, the framebuffer and the input-attachment set. On failure the handles made so
// far stay in t, and the caller must pass it to destroy_target. A size with a zero side becomes
// target_extent.
bool VulkanRenderer::Impl::create_target(Target& t, std::string& error) {
    if (t.width == 0 || t.height == 0) {
        t.width = target_extent.width;
        t.height = target_extent.height;
    }
    // The colour image needs each of these uses: TRANSFER_DST for the first clear in
    // initialize_layouts, TRANSFER_SRC for the blit to the window, and INPUT_ATTACHMENT for
    // shaders that read what is already drawn.
    if (!create_image(t.width, t.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
                      t.color_image, t.color_memory, t.color_view, VK_IMAGE_ASPECT_COLOR_BIT, error) ||
        !create_image(t.width, t.height, depth_format,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, t.depth_image,
                      t.depth_memory, t.depth_view, depth_aspect(depth_format), error)) {
        return false;
    }
    const VkImageView views[] = {t.color_view, t.depth_view};
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    // begin_pass also uses this framebuffer with the clear_passes variants, so those must stay
    // compatible with render_pass: same attachment formats and sample counts, differing in such
    // things as load operations.
    info.renderPass = render_pass;
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = t.width;
    info.height = t.height;
    info.layers = 1;
    if (!vk_ok(vkCreateFramebuffer(device, &info, nullptr, &t.framebuffer), "vkCreateFramebuffer", error)) {
        t.framebuffer = VK_NULL_HANDLE;
        return false;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = target_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &target_set_layout;
    const VkResult result = vkAllocateDescriptorSets(device, &alloc, &t.input_set);
    if (result != VK_SUCCESS) {
        error = "vkAllocateDescriptorSets (input attachment) failed with VkResult " + std::to_string(int(result));
        t.input_set = VK_NULL_HANDLE;
        return false;
    }
    // The shader reads the image while the pass draws into it, so the descriptor names GENERAL.
    // Between passes the image rests in COLOR_ATTACHMENT_OPTIMAL, which the render pass has to
    // change from and back to.
    VkDescriptorImageInfo image{VK_NULL_HANDLE, t.color_view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = t.input_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    return true;
}

// Accepts a half-built target, as each handle is tested for null. Views go before their images and
// images before their memory. The GPU must no longer be using any of it.
void VulkanRenderer::Impl::destroy_target(Target& t) {
    destroy_target_copy(t);
    if (device != VK_NULL_HANDLE) {
        if (t.input_set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, target_pool, 1, &t.input_set);
        if (t.framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(device, t.framebuffer, nullptr);
        if (t.depth_view != VK_NULL_HANDLE) vkDestroyImageView(device, t.depth_view, nullptr);
        if (t.depth_image != VK_NULL_HANDLE) vkDestroyImage(device, t.depth_image, nullptr);
        if (t.depth_memory != VK_NULL_HANDLE) vkFreeMemory(device, t.depth_memory, nullptr);
        if (t.color_view != VK_NULL_HANDLE) vkDestroyImageView(device, t.color_view, nullptr);
        if (t.color_image != VK_NULL_HANDLE) vkDestroyImage(device, t.color_image, nullptr);
        if (t.color_memory != VK_NULL_HANDLE) vkFreeMemory(device, t.color_memory, nullptr);
    }
    // Resetting to null handles means a second call can't free them twice.
    t = Target{};
}

// Gives a new or recycled target its first layouts. It must be recorded outside a render pass,
// where a clear command isn't allowed, so begin_pass calls it before the pass opens. Running it
// again would throw away the picture, which layouts_ready prevents.
void VulkanRenderer::Impl::initialize_layouts(VkCommandBuffer cb, Target& t) {
    if (t.layouts_ready) return;
    // Frame-buffer memory the guest hasn't drawn into is zero (VRAM starts zeroed); an image's
    // first contents are undefined, and the driver's reused memory showed earlier screens in it.
    barrier(cb, t.color_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    barrier(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    // Only the layout is set for depth and stencil; their contents stay undefined until something
    // clears or writes them.
    barrier(cb, t.depth_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
            depth_aspect(depth_format));
    t.layouts_ready = true;
}

// Opens a pass into the target for address, making it if needed, and returns null with no pass
// open if that fails. It does not close a pass already open, so end_pass has to come first. Only
// the low two bits of clear_bits count: 5 acts as 1.
VulkanRenderer::Impl::Target* VulkanRenderer::Impl::begin_pass(uint32_t address, uint32_t stride, uint32_t clear_bits) {
    std::string error;
    if (targets.find(address) == targets.end()) {
        const bool narrow = stride >= 1 && stride <= 479;
        // Comes before target_for, which doesn't check the limits itself. The size is chosen by
        // the same rule there, so a recycled target matches: stride 479 gives 480 by 272, stride
        // 480 gives target_extent.
        make_room_for_target(narrow ? 480 : target_extent.width, narrow ? 272 : target_extent.height);
    }
    Target* t = target_for(address, error, stride);
    if (t == nullptr) return nullptr;
    // The rising stamp is what make_room_for_target compares to find the oldest target.
    t->drawn_stamp = ++target_stamp;
    initialize_layouts(commands, *t);
    const uint32_t bits = clear_bits & 3;
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = clear_passes[bits] != VK_NULL_HANDLE ? clear_passes[bits] : render_pass;
    begin.framebuffer = t->framebuffer;
    begin.renderArea = {{0, 0}, {t->width, t->height}};
    if (write_buffer_marker != nullptr) {
        char label[64];
        std::snprintf(label, sizeof label, "render pass into 0x%08x%s", address, bits != 0 ? " (cleared)" : "");
        mark_breadcrumb(commands, label);
    }
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();
    if (bits != 0) perf::count_cleared_pass();
    // What the last pass bound is forgotten, so nothing is skipped as already bound. With
    // bound_state_valid false, a stencil copy before the first draw takes block_offsets.
    bound_pipeline = VK_NULL_HANDLE;
    bound_offsets_known = false;
    bound_state_valid = false;
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 2, 1, &t->input_set, 0, nullptr);
    pass_address = address;
    // Unlike pass_address, which counts only while the pass is open, this protects the target from
    // being dropped after the pass has ended.
    last_drawn_address = address;
    pass_open = true;
    stencil_alpha_pending = false;
    return t;
}

// The batch is flushed first, since its draws belong to this pass, and the pending flag is read
// after that. The stencil copy records draws of its own, so it must come before
// vkCmdEndRenderPass. With no pass open only the flush happens.
void VulkanRenderer::Impl::end_pass() {
    flush_batch();
    if (!pass_open) return;
    if (stencil_alpha_pending) resolve_stencil_alpha("end of pass");
    vkCmdEndRenderPass(commands);
    pass_open = false;
}

// Replaces the upload image and gives each frame slot its own staging buffer, so writing one
// frame's pixels doesn't overwrite those the GPU is still reading for another. For 480 by 272 each
// buffer holds 522240 bytes. On failure the recorded size stays 0 from destroy_upload.
bool VulkanRenderer::Impl::create_upload(uint32_t width, uint32_t height, std::string& error) {
    destroy_upload();
    if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, upload_image, upload_memory,
                      upload_view, VK_IMAGE_ASPECT_COLOR_BIT, error)) {
        return false;
    }
    for (FrameSlot& slot : frames) {
        if (!create_mapped_buffer(VkDeviceSize{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  slot.upload_staging, error)) {
            return false;
        }
    }
    upload_width = width;
    upload_height = height;
    return true;
}

// Frees the upload image and, in each slot, the staging buffers and the retired uploads. Nothing
// here waits, so the GPU must be done with all of them. It can run before anything was made, which
// create_upload relies on.
void VulkanRenderer::Impl::destroy_upload() {
    for (FrameSlot& slot : frames) {
        destroy_mapped_buffer(slot.upload_staging);
        for (MappedBuffer& extra : slot.extra_staging) destroy_mapped_buffer(extra);
        slot.extra_staging.clear();
        for (Texture& retired : slot.retired_uploads) destroy_texture(retired);
        slot.retired_uploads.clear();
        slot.staging_frame = 0;
    }
    if (device != VK_NULL_HANDLE) {
        if (upload_view != VK_NULL_HANDLE) vkDestroyImageView(device, upload_view, nullptr);
        if (upload_image != VK_NULL_HANDLE) vkDestroyImage(device, upload_image, nullptr);
        if (upload_memory != VK_NULL_HANDLE) vkFreeMemory(device, upload_memory, nullptr);
    }
    upload_view = VK_NULL_HANDLE;
    upload_image = VK_NULL_HANDLE;
    upload_memory = VK_NULL_HANDLE;
    upload_width = 0;
    upload_height = 0;
}

// Merged draws arrive with the draw submission; until then there is no batch to draw.

}  // namespace halvard::gpu
