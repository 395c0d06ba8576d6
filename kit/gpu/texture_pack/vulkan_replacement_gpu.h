#pragma once
// The replacement textures' GPU work on a Vulkan device: one image with its full mip chain made
// by blits, uploaded through a staging buffer and polled through a fence, a descriptor set of
// one combined image sampler per image, and the two samplers. Needs only a device and a queue,
// so the renderer hands over its own and tests bring up one of their own.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/gpu/texture_pack/replacement_gpu.h"

namespace halvard::gpu {

struct ReplacementDevice {
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;  // used for uploads
    uint32_t queue_family = 0;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // one combined image sampler at binding 0
};

class VulkanReplacementGpu : public ReplacementGpu {
public:
    static constexpr uint32_t kMaxSets = 4096;

    explicit VulkanReplacementGpu(const ReplacementDevice& device) : device_(device) {}
    ~VulkanReplacementGpu() override { stop(); }
    VulkanReplacementGpu(const VulkanReplacementGpu&) = delete;
    VulkanReplacementGpu& operator=(const VulkanReplacementGpu&) = delete;

    bool start(std::string& error) override;
    UploadResult upload(const Replacement& replacement, bool sharp, Image& image, std::string& error) override;
    void retire_uploads() override;
    bool uploading(const Image& image) const override;
    void finish_uploads() override;
    void set_sampler(Image& image, bool sharp) override;
    void destroy(Image& image) override;
    void wait_idle() override;
    void stop() override;

    // The image behind an upload, for read-backs in checks; null when unknown.
    VkImage image_of(const Image& image) const;

private:
    struct Texture {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
    };
    struct Staging {
        VkFence fence = VK_NULL_HANDLE;
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint64_t id = 0;
    };

    void free_texture(Texture& texture);
    void release(Staging& staging);
    void write_descriptor(const Texture& texture, bool sharp);

    ReplacementDevice device_;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    uint32_t max_side_ = 4096;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkSampler smooth_sampler_ = VK_NULL_HANDLE;
    VkSampler sharp_sampler_ = VK_NULL_HANDLE;
    std::unordered_map<uint64_t, Texture> textures_;
    std::vector<Staging> staging_;  // in submission order
    uint64_t next_id_ = 1;
};

}  // namespace halvard::gpu
