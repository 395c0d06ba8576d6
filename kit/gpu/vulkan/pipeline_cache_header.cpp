/*
 * Decides from the header alone whether saved pipeline-cache bytes fit the current device, and
 * words the reason when they do not.
 */
#include "kit/gpu/vulkan/pipeline_cache_header.h"

#include <cstring>

namespace halvard::gpu {

namespace {
uint32_t word_at(std::span<const uint8_t> data, size_t at) {
    return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
           uint32_t{data[at + 3]} << 24;
}
}  // namespace

CacheData check_pipeline_cache(std::span<const uint8_t> data, const DeviceIdentity& device) {
    if (data.empty()) return CacheData::empty;
    // The header fields read below end at byte 32, so this check must precede them.
    if (data.size() < 32) return CacheData::too_short;
    const uint32_t header_length = word_at(data, 0);
    const uint32_t header_version = word_at(data, 4);
    // A header length above 32 is accepted; vendor, device and the 16 UUID bytes must all match.
    if (header_version != 1 || header_length < 32 || word_at(data, 8) != device.vendor_id ||
        word_at(data, 12) != device.device_id || std::memcmp(&data[16], device.cache_uuid.data(), 16) != 0) {
        return CacheData::foreign;
    }
    return CacheData::accepted;
}

const char* cache_rejection_reason(CacheData verdict) {
    switch (verdict) {
    case CacheData::too_short: return "too short";
    case CacheData::foreign: return "made by another device or driver";
    default: return "";
    }
}

}  // namespace halvard::gpu
