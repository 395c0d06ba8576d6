#pragma once
// Whether a pipeline_cache.bin from an earlier run may be handed to this device's driver.

#include <array>
#include <cstdint>
#include <span>

namespace halvard::gpu {

struct DeviceIdentity {
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    std::array<uint8_t, 16> cache_uuid{};
};

enum class CacheData { empty, accepted, too_short, foreign };

// Checks the Vulkan pipeline-cache header (version one) against the device.
CacheData check_pipeline_cache(std::span<const uint8_t> data, const DeviceIdentity& device);
// The rejection reason of the load message, or "" for empty and accepted data.
const char* cache_rejection_reason(CacheData verdict);

// Files above this size are refused unread.
inline constexpr uint64_t kPipelineCacheMaxBytes = 256ull << 20;

}  // namespace halvard::gpu
