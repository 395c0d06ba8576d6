#pragma once
// The replacement images of a texture pack on the GPU, for the renderer: uploads each decoded
// image once, hands its pixels back to the pack, keeps what is on the GPU within a memory budget
// by evicting the least recently drawn, and spreads bursts of uploads over frames. Main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "kit/gpu/texture_pack/replacement_gpu.h"
#include "kit/gpu/texture_pack/texture_pack.h"
#include "kit/gpu/texture_pack/vulkan_replacement_gpu.h"

namespace halvard::gpu {

// One replacement image on the GPU.
struct ReplacementResident {
    std::shared_ptr<Replacement> replacement;  // kept alive while on the GPU, whatever the pack does
    ReplacementGpu::Image image;
    uint64_t bytes = 0;
    uint64_t last_used = 0;  // renderer frame of the last descriptor call for it
    bool uploading = false;  // its upload is in flight: never evicted then
};

class ReplacementTextures {
public:
    using Resident = ReplacementResident;
    using Device = ReplacementDevice;

    static constexpr size_t kMaxResidents = 4096;
    static constexpr uint64_t kFrameUploadLimit = 32ull << 20;
    static constexpr uint64_t kDefaultBudget = 1ull << 30;
    // Decoded pixels not asked for in this many frames go back to the pack's loader budget.
    static constexpr uint64_t kUnaskedFrames = 60;

    ReplacementTextures() = default;
    ReplacementTextures(const ReplacementTextures&) = delete;
    ReplacementTextures& operator=(const ReplacementTextures&) = delete;
    ~ReplacementTextures() { shutdown(); }

    // Budget from SKELDA_TEXTURE_PACK_MEMORY (MiB, at least 64; else 1 GiB), then the GPU side's
    // pools and samplers. On false the renderer prints "[texpack] unavailable: " + error.
    bool initialize(ReplacementGpu& gpu, std::string& error);
    // The same on the renderer's Vulkan device, through a VulkanReplacementGpu of its own.
    bool initialize(const Device& device, std::string& error);
    void set_sharp(bool on);
    void begin_frame(uint64_t frame);
    // The set to bind in place of the game's texture, or null while the image is not on the GPU.
    VkDescriptorSet descriptor(Replacement& replacement, TexturePack& pack, uint64_t frame);
    // Every image leaves the GPU and waiting pixels go back to their pack (when it still lives).
    void clear();
    void shutdown();

    size_t resident_count() const { return residents_.size(); }
    uint64_t resident_bytes() const { return resident_bytes_; }
    uint64_t budget() const { return budget_; }

private:
    bool sampler_sharp(ReplacementFilter filter) const;
    void destroy(Resident& resident);

    ReplacementGpu* gpu_ = nullptr;
    std::unique_ptr<ReplacementGpu> owned_gpu_;
    bool sharp_ = false;
    std::unordered_map<Replacement*, std::unique_ptr<Resident>> residents_;
    // Records asked for but not on the GPU yet, with the pack that loads them; either may be gone.
    struct Waiting {
        std::weak_ptr<Replacement> record;
        TexturePack* pack = nullptr;
        std::weak_ptr<const int> pack_life;
    };
    std::unordered_map<Replacement*, Waiting> waiting_;
    void wait_for(Replacement& replacement, TexturePack& pack);
    uint64_t resident_bytes_ = 0;
    uint64_t budget_ = 0;
    uint64_t upload_frame_ = 0;
    uint64_t frame_upload_bytes_ = 0;
    bool budget_warned_ = false;
};

// The budget SKELDA_TEXTURE_PACK_MEMORY gives: a leading decimal number of MiB, at least 64;
// any other value, or none, gives 1 GiB.
uint64_t replacement_budget(const char* value);

}  // namespace halvard::gpu
