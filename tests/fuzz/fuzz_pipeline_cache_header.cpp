// deps: halvard_vulkan
// Arbitrary bytes as pipeline_cache.bin against one fixed device: only a version-one header
// of at least 32 bytes naming this device's vendor, device and cache UUID is accepted, and
// nothing is read past the data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kit/gpu/vulkan/pipeline_cache_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvard::gpu;
    DeviceIdentity device;
    device.vendor_id = 0x10005;
    device.device_id = 0;
    // The identity of the seed file, which lavapipe under the validation layer wrote.
    const char uuid[16] = {'v', 'a', 'l', '-', '%', 's'};
    std::memcpy(device.cache_uuid.data(), uuid, 16);
    const std::vector<uint8_t> file(data, data + size);
    const CacheData verdict = check_pipeline_cache(std::span<const uint8_t>(file.data(), file.size()), device);
    if ((verdict == CacheData::empty) != (size == 0)) std::abort();
    if ((verdict == CacheData::too_short) != (size > 0 && size < 32)) std::abort();
    if (verdict == CacheData::accepted) {
        uint32_t words[4];
        std::memcpy(words, file.data(), sizeof words);
        if (words[0] < 32 || words[1] != 1 || words[2] != device.vendor_id || words[3] != device.device_id) std::abort();
        if (std::memcmp(&file[16], device.cache_uuid.data(), 16) != 0) std::abort();
    }
    return 0;
}
