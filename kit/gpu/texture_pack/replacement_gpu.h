#pragma once
// The GPU work behind the replacement textures, done by the renderer's device: one image with a
// full mip chain per replacement, its upload, its descriptor set and its sampler. Keeping the
// budget, the per-frame upload limit and the hand-over with the pack stays in
// ReplacementTextures, which drives this through the renderer's implementation.

#include <cstdint>
#include <string>

#include <vulkan/vulkan_core.h>

namespace halvard::gpu {

struct Replacement;

class ReplacementGpu {
public:
    enum class UploadResult : uint8_t {
        ok,
        no_memory,  // the image memory could not be allocated: error holds the vk_check text
        failed,     // any other failure (no allowed memory type, a side above the device's limit, ...)
    };

    // One uploaded image as the device keeps it.
    struct Image {
        VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
        uint64_t bytes = 0;  // the image's memory size as the driver requires it
        uint64_t id = 0;     // the implementation's own handle of its image, view, memory and upload
    };

    virtual ~ReplacementGpu() = default;

    // Pools and the two samplers; false with the failing call's text.
    virtual bool start(std::string& error) = 0;
    // Records and submits the upload of the replacement's pixels (width × height RGBA8) into a
    // new image with every mip level down to 1 × 1, sampled with the sharp sampler (nearest) or
    // the smooth one (linear). Never waits for the GPU. On failure nothing of it is left.
    virtual UploadResult upload(const Replacement& replacement, bool sharp, Image& image, std::string& error) = 0;
    // Releases the staging of uploads the GPU has finished (polled once a frame).
    virtual void retire_uploads() = 0;
    // Whether the image's upload is still in flight (as of the last retire_uploads).
    virtual bool uploading(const Image& image) const = 0;
    // Waits for every upload in flight and releases its staging.
    virtual void finish_uploads() = 0;
    // Points the image's descriptor set at the other sampler.
    virtual void set_sampler(Image& image, bool sharp) = 0;
    // Frees the descriptor set, view, image and memory (the upload must be finished).
    virtual void destroy(Image& image) = 0;
    virtual void wait_idle() = 0;
    // Destroys the samplers and pools.
    virtual void stop() = 0;
};

// Vulkan helpers for the renderer's implementation.

// The number of mip levels down to 1 × 1: the bits max(width, height) needs.
uint32_t replacement_mip_levels(uint32_t width, uint32_t height);

// The first memory type allowed by type_bits that has every required flag, preferring one that
// also has the preferred flags; false when no allowed type has the required flags (falling back
// to a type the resource does not allow, or a staging type that cannot be mapped, would fail
// later or corrupt memory).
bool choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                        VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred, uint32_t& type);

// VK_SUCCESS → true; otherwise error = call + " failed (" + result + ")".
bool vk_check(VkResult result, const char* call, std::string& error);

}  // namespace halvard::gpu
