/*
 * Turns raw GPU progress markers and timestamp queries into a readable device-loss report and a
 * tick total, keeping no state of its own.
 */
#include "kit/gpu/vulkan/gpu_diagnostics.h"

#include <algorithm>

namespace halvard::gpu {

std::string device_loss_report(const std::string& what, const Breadcrumbs* b, const BreadcrumbLabels& labels) {
    std::string out = "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in " + what + "\n";
    if (b == nullptr) return out;
    out += "[render] breadcrumbs: last finished " + std::to_string(b->finished) + " " + labels.get(b->finished) +
           "; last reached " + std::to_string(b->reached) + " " + labels.get(b->reached) + "; last recorded " +
           std::to_string(b->recorded) + "\n";
    // Lists up to 8 markers before the last finished one and 24 after it: finished 100 gives 92 to
    // 124, cut at the last recorded. Markers start at 1.
    const uint64_t first = b->finished <= 8 ? 1 : uint64_t{b->finished} - 8;
    const uint64_t last = std::min<uint64_t>(uint64_t{b->finished} + 24, b->recorded);
    for (uint64_t i = first; i <= last; ++i) {
        const char* state = i <= b->finished ? " done " : i > b->reached ? " queued " : " busy ";
        out += "[render]   " + std::to_string(i) + state + labels.get(static_cast<uint32_t>(i)) + "\n";
    }
    return out;
}

std::optional<uint64_t> timestamp_ticks(std::span<const TimestampEntry> entries, uint64_t mask) {
    uint64_t ticks = 0;
    bool counted = false;
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        if (entries[i].available != 0 && entries[i + 1].available != 0) {
            // Masking the unsigned difference survives a counter wrap: with mask 0xFF, 250 to 5
            // gives 11.
            ticks += (entries[i + 1].value - entries[i].value) & mask;
            counted = true;
        }
    }
    if (!counted) return std::nullopt;
    return ticks;
}

}  // namespace halvard::gpu
