/*
 * Builds the message for a feature value seen for the first time and returns an empty string for
 * repeats, from one process-wide table under a mutex.
 */
#include "kit/gpu/vulkan/not_emulated.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace halvard::gpu {

std::string report_not_emulated(const std::string& what, uint32_t value) {
    constexpr size_t kValuesPerFeature = 32;
    struct Feature {
        std::set<uint32_t> values;
        bool capped = false;
    };
    static std::mutex mutex;
    static std::map<std::string, Feature> seen;
    const std::lock_guard lock(mutex);
    Feature& feature = seen[what];
    if (feature.values.count(value) != 0) return {};
    // Known values were answered above, so only a new value beyond the 32 gets here; capped lets
    // the closing message out once.
    if (feature.values.size() >= kValuesPerFeature) {
        if (feature.capped) return {};
        feature.capped = true;
        return "[render] " + what + ": further values are not reported";
    }
    feature.values.insert(value);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", value);
    return "[render] " + what + " 0x" + hex + " is not emulated";
}

}  // namespace halvard::gpu
