// Images, mapped buffers, textures, barriers and one-off command buffers.

#include <cstring>

#include "kit/gpu/vulkan/device_choice.h"
#include "kit/gpu/vulkan/renderer_state.h"

namespace halvard::gpu {

// On failure only the handle of the failing step is nulled; what was created before it stays in
// the out parameters, and the caller must destroy it, as create_texture does through
// destroy_texture. If the image itself fails, memory and view are not touched at all, so callers
// must pass them in as null.
bool VulkanRenderer::Impl::create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                                        VkImage& image, VkDeviceMemory& memory, VkImageView& view,
                                        VkImageAspectFlags aspect, std::string& error, uint32_t levels) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!vk_ok(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage", error)) {
        image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!vk_ok(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory", error)) {
        memory = VK_NULL_HANDLE;
        return false;
    }
    if (!vk_ok(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory", error)) return false;
    view = VK_NULL_HANDLE;
    // Vulkan allows a view only on images with a usage that can be viewed. An image meant purely
    // for transfers therefore succeeds with a null view.
    const VkImageUsageFlags viewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((usage & viewed) != 0) {
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        // The view spans all mip levels of the single layer, so a sampler can reach each of them.
        view_info.subresourceRange = {aspect, 0, levels, 0, 1};
        if (!vk_ok(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView", error)) {
            view = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// Creates the buffer without memory and reports its requirements, so the caller can choose a
// memory type before calling bind_mapped_memory.
bool VulkanRenderer::Impl::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                         VkMemoryRequirements& needs, std::string& error) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_ok(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer", error)) {
        buffer = VK_NULL_HANDLE;
        return false;
    }
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    return true;
}

// The size must be the one from the buffer's memory requirements, which can be larger than the
// bytes asked for. When binding or mapping fails, the allocation stays in memory for the caller to
// free.
bool VulkanRenderer::Impl::bind_mapped_memory(VkBuffer buffer, VkDeviceSize size, uint32_t type,
                                              VkDeviceMemory& memory, void*& mapped, std::string& error) {
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = size;
    alloc.memoryTypeIndex = type;
    if (!vk_ok(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory", error)) {
        memory = VK_NULL_HANDLE;
        return false;
    }
    // A buffer left unbound or unmapped would be written through a null mapping by its first use.
    if (!vk_ok(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory", error)) return false;
    // The whole allocation is mapped once and stays mapped until free_mapped, so users can write
    // through the pointer at any time without mapping again.
    if (!vk_ok(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory", error)) {
        mapped = nullptr;
        return false;
    }
    return true;
}

// Each null part is skipped, so a half-built buffer can be passed in. The handles come by value
// and the caller's copies are stale afterwards; destroy_mapped_buffer clears them for its record.
// The GPU must have finished with the buffer.
void VulkanRenderer::Impl::free_mapped(VkBuffer buffer, VkDeviceMemory memory, const void* mapped) {
    if (device == VK_NULL_HANDLE) return;
    if (mapped != nullptr) vkUnmapMemory(device, memory);
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device, memory, nullptr);
}

// Joins create_buffer and bind_mapped_memory. Host-coherent memory is asked for so that CPU writes
// reach the GPU without explicit flushes. A false result can leave some handles set in the record,
// which destroy_mapped_buffer then releases.
bool VulkanRenderer::Impl::create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, MappedBuffer& out,
                                                std::string& error) {
    VkMemoryRequirements needs;
    if (!create_buffer(size, usage, out.buffer, needs, error)) return false;
    out.memory_type =
        memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    return bind_mapped_memory(out.buffer, needs.size, out.memory_type, out.memory, out.mapped, error);
}

// Resetting the record to its defaults makes a second call do nothing, and lets an empty record be
// passed, as create_texture does when it had no pixels to stage.
void VulkanRenderer::Impl::destroy_mapped_buffer(MappedBuffer& b) {
    if (device == VK_NULL_HANDLE) return;
    free_mapped(b.buffer, b.memory, b.mapped);
    b = MappedBuffer{};
}

// Waits on all stages and all memory writes, so one helper fits any pair of layouts without the
// caller naming stages. The price is a full stall at each call, which suits copies and set-up
// better than frequent use. The from layout must be the image's real one, or UNDEFINED when its
// contents may be thrown away.
void VulkanRenderer::Impl::barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                                   VkImageAspectFlags aspect) const {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // The image stays with the same queue family; only its layout changes.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // All mip levels and layers change together, so an image's layout can be tracked as a single
    // state.
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

// Records, submits and waits until the queue is idle before returning. Callers depend on that
// wait: they capture locals by reference and destroy staging buffers or old images straight
// afterwards. If no command buffer can be allocated, record is not called.
void VulkanRenderer::Impl::run_commands(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &alloc, &cb) != VK_SUCCESS) return;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    record(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue);
    vkFreeCommandBuffers(device, command_pool, 1, &cb);
}

// Builds the image, its descriptor set and its first contents in one blocking call. If the image
// fails, the returned Texture is a blank record; if only the descriptor set fails, the image is
// kept and set is null. The pixels are width x height values of four bytes and fill level 0 only;
// further levels change layout here but are not written.
Texture VulkanRenderer::Impl::create_texture(uint32_t width, uint32_t height, const uint32_t* pixels, uint32_t levels) {
    Texture t;
    t.width = width;
    t.height = height;
    t.levels = levels;
    std::string error;
    if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      t.image, t.memory, t.view, VK_IMAGE_ASPECT_COLOR_BIT, error, levels)) {
        destroy_texture(t);
        return t;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = texture_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &texture_set_layout;
    if (vkAllocateDescriptorSets(device, &alloc, &t.set) == VK_SUCCESS) {
        // Textures with several levels use samplers 4 and 5, those with one level 0 and 1, the odd
        // index being the sharp one: three levels with sharp_textures on gives sampler 5.
        // rewrite_texture_set makes the same choice, and the two must stay in step.
        VkDescriptorImageInfo image{levels > 1 ? samplers[sharp_textures ? 5 : 4] : samplers[sharp_textures ? 1 : 0],
                                    t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = t.set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    } else {
        // A null set is the mark that rewrite_texture_set and destroy_texture test before they use
        // it.
        t.set = VK_NULL_HANDLE;
    }
    // The upload is synchronous here: a staging buffer, one copy, and the wait.
    MappedBuffer staging;
    const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
    // Null pixels or a failed staging buffer skip the copy but not the layout changes.
    const bool staged = pixels != nullptr && create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error);
    if (staged) std::memcpy(staging.mapped, pixels, bytes);
    run_commands([&](VkCommandBuffer cb) {
        // The old contents do not matter for a new image, hence UNDEFINED. Both barriers run even
        // without data, so the image ends in the shader-read layout that the descriptor set above
        // already names.
        barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        if (staged) {
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {width, height, 1};
            vkCmdCopyBufferToImage(cb, staging.buffer, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        }
        barrier(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_IMAGE_ASPECT_COLOR_BIT);
    });
    // The copy has finished by now because run_commands waited, so the staging memory can go.
    destroy_mapped_buffer(staging);
    return t;
}

// The caller must make sure that the GPU no longer uses the texture. Descriptor sets go back to
// the pool one by one, before the view they refer to; null ones are skipped, so a partly built
// texture can be passed. The record is blanked at the end, so a repeated call frees nothing twice.
void VulkanRenderer::Impl::destroy_texture(Texture& t) {
    if (device == VK_NULL_HANDLE) return;
    if (t.set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &t.set);
    if (t.detail_set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &t.detail_set);
    for (VkDescriptorSet set : t.filter_sets) {
        if (set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &set);
    }
    if (t.view != VK_NULL_HANDLE) vkDestroyImageView(device, t.view, nullptr);
    if (t.image != VK_NULL_HANDLE) vkDestroyImage(device, t.image, nullptr);
    if (t.memory != VK_NULL_HANDLE) vkFreeMemory(device, t.memory, nullptr);
    t = Texture{};
}

}  // namespace halvard::gpu
