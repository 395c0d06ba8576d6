/*
 * Turns decoded replacement pixels into sampled Vulkan images and keeps their handles under
 * numeric ids. start makes the shared pools and samplers that upload needs; upload records and
 * submits the work without waiting for it, then files the image in textures_ and its temporary
 * objects in staging_. Those temporaries live until retire_uploads sees their fence signalled or
 * finish_uploads waits for it. Calls that touch the queue, the pools or the two containers take no
 * lock, so callers must serialise them, along with other use of the same queue.
 */
#include "kit/gpu/texture_pack/vulkan_replacement_gpu.h"

#include <algorithm>
#include <cstring>

#include "kit/gpu/texture_pack/texture_pack.h"

namespace halvard::gpu {

namespace {

// Moves count mip levels, starting at level, from one layout to another, and makes the later stage
// wait for the earlier one's writes. No queue family ownership changes hands.
void image_barrier(VkCommandBuffer commands, VkImage image, uint32_t level, uint32_t count, VkImageLayout from,
                   VkImageLayout to, VkAccessFlags source_access, VkAccessFlags destination_access,
                   VkPipelineStageFlags source_stage, VkPipelineStageFlags destination_stage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, count, 0, 1};
    vkCmdPipelineBarrier(commands, source_stage, destination_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace

// A failure part way leaves the handles made so far in the members; stop, which the destructor
// also calls, skips the null ones and destroys the rest.
bool VulkanReplacementGpu::start(std::string& error) {
    vkGetPhysicalDeviceMemoryProperties(device_.physical_device, &memory_properties_);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device_.physical_device, &properties);
    max_side_ = properties.limits.maxImageDimension2D;

    VkCommandPoolCreateInfo pool{};

    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers here are recorded once, submitted once and freed, which is what the
    // transient hint describes.
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = device_.queue_family;
    if (!vk_check(vkCreateCommandPool(device_.device, &pool, nullptr, &command_pool_), "vkCreateCommandPool", error))
        return false;

    // One sampler descriptor per set, so sets and descriptors run out together: with 4096 textures
    // alive, the next upload fails until one is destroyed.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxSets};
    VkDescriptorPoolCreateInfo sets{};
    sets.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag single sets could not be returned to the pool, and free_texture does
    // exactly that.
    sets.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    sets.maxSets = kMaxSets;
    sets.poolSizeCount = 1;
    sets.pPoolSizes = &size;
    if (!vk_check(vkCreateDescriptorPool(device_.device, &sets, nullptr, &descriptor_pool_), "vkCreateDescriptorPool",
                  error))
        return false;

    VkSamplerCreateInfo sampler{};

    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // Far above the level count of any image, so the whole mip chain can be sampled; the zero left
    // by initialisation would pin sampling to level 0.
    sampler.maxLod = 1000.0f;
    if (!vk_check(vkCreateSampler(device_.device, &sampler, nullptr, &smooth_sampler_), "vkCreateSampler", error))
        return false;
    // The second sampler reuses the same structure, so it keeps the repeat addressing and the
    // maxLod and differs only in filtering.
    sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    return vk_check(vkCreateSampler(device_.device, &sampler, nullptr, &sharp_sampler_), "vkCreateSampler", error);
}

// Points the set at the view and one of the two samplers. Vulkan forbids this update while a
// pending command buffer uses the set, so the caller must know that no draw is still reading it.
void VulkanReplacementGpu::write_descriptor(const Texture& texture, bool sharp) {
    VkDescriptorImageInfo info{sharp ? sharp_sampler_ : smooth_sampler_, texture.view,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = texture.set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &info;
    vkUpdateDescriptorSets(device_.device, 1, &write, 0, nullptr);
}

// Null handles are skipped, so a half-built texture from a failed upload can be passed too. The
// set goes before the view it names, the view before its image and the image before its memory;
// the final reset makes a second call harmless.
void VulkanReplacementGpu::free_texture(Texture& texture) {
    if (texture.set) vkFreeDescriptorSets(device_.device, descriptor_pool_, 1, &texture.set);
    if (texture.view) vkDestroyImageView(device_.device, texture.view, nullptr);
    if (texture.image) vkDestroyImage(device_.device, texture.image, nullptr);
    if (texture.memory) vkFreeMemory(device_.device, texture.memory, nullptr);
    texture = Texture{};
}

// The GPU must be done with the submission, or never have received it: the buffer and the command
// buffer may not be freed while pending.
void VulkanReplacementGpu::release(Staging& staging) {
    if (staging.buffer) vkDestroyBuffer(device_.device, staging.buffer, nullptr);
    if (staging.memory) vkFreeMemory(device_.device, staging.memory, nullptr);
    if (staging.command_buffer) vkFreeCommandBuffers(device_.device, command_pool_, 1, &staging.command_buffer);
    if (staging.fence) vkDestroyFence(device_.device, staging.fence, nullptr);
    staging = Staging{};
}

// Builds the image, view and set first, then the staging objects, then records and submits. On ok
// the GPU may still be copying; on other results nothing is kept and image is unchanged. The pixel
// data must be exactly four bytes a texel, so 256 x 128 needs 131072 bytes.
ReplacementGpu::UploadResult VulkanReplacementGpu::upload(const Replacement& replacement, bool sharp, Image& image,
                                                          std::string& error) {
    const VkDevice device = device_.device;
    const uint32_t w = replacement.width, h = replacement.height;
    // A pack may hold 8192 a side; Vulkan only promises 4096.
    if (w == 0 || h == 0 || w > max_side_ || h > max_side_ || replacement.pixels.size() != size_t{w} * h * 4)
        return UploadResult::failed;
    const uint32_t levels = replacement_mip_levels(w, h);

    // Texture and Staging are plain handle holders without destructors, so every early return from
    // here on has to go through fail or fail_staging, or the handles leak.
    Texture texture;
    auto fail = [&](UploadResult result) {
        free_texture(texture);
        return result;
    };
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    // UNORM hands the stored bytes to the shader without an sRGB conversion.
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {w, h, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Besides sampling, the image is a copy target and also a blit source, because smaller levels
    // are made from larger ones in the same image.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!vk_check(vkCreateImage(device, &info, nullptr, &texture.image), "vkCreateImage", error))
        return fail(UploadResult::failed);

    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, texture.image, &needs);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    // Device-local memory is passed as a preference, not a requirement, with no required flags.
    if (!choose_memory_type(memory_properties_, needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                            allocate.memoryTypeIndex))
        return fail(UploadResult::failed);
    // Only this allocation reports no_memory, which lets the caller tell a full device from other
    // errors; a failed staging allocation below counts as failed.
    if (!vk_check(vkAllocateMemory(device, &allocate, nullptr, &texture.memory), "vkAllocateMemory", error))
        return fail(UploadResult::no_memory);
    if (!vk_check(vkBindImageMemory(device, texture.image, texture.memory, 0), "vkBindImageMemory", error))
        return fail(UploadResult::failed);

    VkImageViewCreateInfo view{};

    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = texture.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    if (!vk_check(vkCreateImageView(device, &view, nullptr, &texture.view), "vkCreateImageView", error))
        return fail(UploadResult::failed);

    VkDescriptorSetAllocateInfo set{};

    set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set.descriptorPool = descriptor_pool_;
    set.descriptorSetCount = 1;
    set.pSetLayouts = &device_.set_layout;
    if (!vk_check(vkAllocateDescriptorSets(device, &set, &texture.set), "vkAllocateDescriptorSets", error))
        return fail(UploadResult::failed);
    // The set may be written before the image has its shader layout: the layout named there has to
    // hold when a draw reads it, not now.
    write_descriptor(texture, sharp);

    Staging staging;
    // Used before a successful submit only, so the GPU holds none of these objects and they can be
    // destroyed at once.
    auto fail_staging = [&] {
        release(staging);
        return fail(UploadResult::failed);
    };
    VkBufferCreateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer.size = replacement.pixels.size();
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    buffer.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_check(vkCreateBuffer(device, &buffer, nullptr, &staging.buffer), "vkCreateBuffer", error))
        return fail_staging();
    vkGetBufferMemoryRequirements(device, staging.buffer, &needs);
    allocate.allocationSize = needs.size;
    // Host-visible is needed for mapping, and host-coherent makes the memcpy below reach the
    // device without an explicit flush.
    if (!choose_memory_type(memory_properties_, needs.memoryTypeBits,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0,
                            allocate.memoryTypeIndex))
        return fail_staging();
    if (!vk_check(vkAllocateMemory(device, &allocate, nullptr, &staging.memory), "vkAllocateMemory", error) ||
        !vk_check(vkBindBufferMemory(device, staging.buffer, staging.memory, 0), "vkBindBufferMemory", error))
        return fail_staging();
    void* mapped = nullptr;
    if (!vk_check(vkMapMemory(device, staging.memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory", error))
        return fail_staging();
    std::memcpy(mapped, replacement.pixels.data(), replacement.pixels.size());
    vkUnmapMemory(device, staging.memory);

    VkCommandBufferAllocateInfo commands{};

    commands.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    commands.commandPool = command_pool_;
    commands.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commands.commandBufferCount = 1;
    if (!vk_check(vkAllocateCommandBuffers(device, &commands, &staging.command_buffer), "vkAllocateCommandBuffers",
                  error))
        return fail_staging();
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (!vk_check(vkCreateFence(device, &fence, nullptr, &staging.fence), "vkCreateFence", error))
        return fail_staging();

    const VkCommandBuffer cb = staging.command_buffer;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!vk_check(vkBeginCommandBuffer(cb, &begin), "vkBeginCommandBuffer", error)) return fail_staging();
    // Nothing earlier uses the new image, hence no source access and the top of the pipe. The
    // undefined old layout discards contents, which is fine as all levels are about to be written.
    image_barrier(cb, texture.image, 0, levels, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Row length and image height stay zero, meaning tightly packed rows, which the size check at
    // the top guarantees.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    int32_t wp = static_cast<int32_t>(w), hp = static_cast<int32_t>(h);
    // Halves the previous level for each new one, rounding down but never below 1: with four
    // levels, 8 x 2 gives 4 x 1, 2 x 1 and 1 x 1.
    for (uint32_t level = 1; level < levels; ++level) {
        const int32_t wn = std::max(1, wp / 2), hn = std::max(1, hp / 2);
        // The level above was just written by the copy or the last blit; the blit may read it only
        // once that write is finished and the layout is a source one.
        image_barrier(cb, texture.image, level - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1};
        blit.srcOffsets[1] = {wp, hp, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        blit.dstOffsets[1] = {wn, hn, 1};
        vkCmdBlitImage(cb, texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // This level is not read by a transfer again, so it can go to the shader layout now.
        image_barrier(cb, texture.image, level - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        wp = wn;
        hp = hn;
    }
    // The last level was never a blit source, so it leaves the destination layout directly. With a
    // single level the loop is skipped and this handles level 0. Draws submitted later to the same
    // queue wait on these barriers, not on the fence.
    image_barrier(cb, texture.image, levels - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    if (!vk_check(vkEndCommandBuffer(cb), "vkEndCommandBuffer", error)) return fail_staging();
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if (!vk_check(vkQueueSubmit(device_.queue, 1, &submit, staging.fence), "vkQueueSubmit", error))
        return fail_staging();

    // Ids start at 1 and are not reused, so a stale id cannot find a newer texture.
    image.id = next_id_++;
    VkMemoryRequirements image_needs{};
    // needs was overwritten with the buffer's figures, so the image is asked again. The size
    // covers the mip levels and any padding, and can exceed width x height x 4.
    vkGetImageMemoryRequirements(device, texture.image, &image_needs);
    image.bytes = image_needs.size;
    image.descriptor_set = texture.set;
    staging.id = image.id;
    // From here the two containers own the handles; the shared id ties the pending staging entry
    // to its texture.
    staging_.push_back(staging);
    textures_.emplace(image.id, texture);
    return UploadResult::ok;
}

void VulkanReplacementGpu::retire_uploads() {
    auto finished = [&](Staging& staging) {
        // Polls without blocking; an entry whose fence is not signalled keeps its buffer and
        // command buffer for a later call.
        if (vkGetFenceStatus(device_.device, staging.fence) != VK_SUCCESS) return false;
        release(staging);
        return true;
    };
    staging_.erase(std::remove_if(staging_.begin(), staging_.end(), finished), staging_.end());
}

// Answers from the list, not the fence: a finished upload still counts until retire_uploads or
// finish_uploads drops it.
bool VulkanReplacementGpu::uploading(const Image& image) const {
    return std::any_of(staging_.begin(), staging_.end(), [&](const Staging& s) { return s.id == image.id; });
}

void VulkanReplacementGpu::finish_uploads() {
    for (Staging& staging : staging_) {
        // Blocks with the longest timeout Vulkan takes, since release must not run while the copy
        // is pending.
        vkWaitForFences(device_.device, 1, &staging.fence, VK_TRUE, UINT64_MAX);
        release(staging);
    }
    staging_.clear();
}

// Changes filtering by rewriting the set, with no new upload; an unknown id does nothing.
void VulkanReplacementGpu::set_sampler(Image& image, bool sharp) {
    if (auto found = textures_.find(image.id); found != textures_.end()) write_descriptor(found->second, sharp);
}

// Frees at once, without waiting. Neither the upload nor a draw using the image may still be
// pending, so check uploading and the renderer's own frames first, or call wait_idle. The handle
// is reset even when its id is unknown.
void VulkanReplacementGpu::destroy(Image& image) {
    if (auto found = textures_.find(image.id); found != textures_.end()) {
        free_texture(found->second);
        textures_.erase(found);
    }
    image = Image{};
}

// Waits for all queues of the device, the renderer's draws included, whereas finish_uploads covers
// only the uploads.
void VulkanReplacementGpu::wait_idle() {
    if (device_.device) vkDeviceWaitIdle(device_.device);
}

// Waits for uploads but not for draws that sample the textures; those must have ended before. Sets
// and command buffers are returned before their pools are destroyed, and the nulled handles make a
// repeated call harmless.
void VulkanReplacementGpu::stop() {
    if (!device_.device) return;
    finish_uploads();
    for (auto& [id, texture] : textures_) free_texture(texture);
    textures_.clear();
    if (sharp_sampler_) vkDestroySampler(device_.device, sharp_sampler_, nullptr);
    if (smooth_sampler_) vkDestroySampler(device_.device, smooth_sampler_, nullptr);
    if (descriptor_pool_) vkDestroyDescriptorPool(device_.device, descriptor_pool_, nullptr);
    if (command_pool_) vkDestroyCommandPool(device_.device, command_pool_, nullptr);
    sharp_sampler_ = smooth_sampler_ = VK_NULL_HANDLE;
    descriptor_pool_ = VK_NULL_HANDLE;
    command_pool_ = VK_NULL_HANDLE;
}

VkImage VulkanReplacementGpu::image_of(const Image& image) const {
    auto found = textures_.find(image.id);
    return found == textures_.end() ? VK_NULL_HANDLE : found->second.image;
}

}  // namespace halvard::gpu
