#pragma once
// The pure parts of the GPU diagnostics: the breadcrumb label ring, the device-loss report
// and the sum of a frame slot's timestamp pairs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvard::gpu {

// Labels of breadcrumb markers, marker n at index n mod 1024.
class BreadcrumbLabels {
public:
    static constexpr uint32_t kSize = 1024;
    void set(uint32_t number, std::string label) { labels_[number % kSize] = std::move(label); }
    const std::string& get(uint32_t number) const { return labels_[number % kSize]; }
    void clear() { labels_ = {}; }

private:
    std::array<std::string, kSize> labels_{};
};

struct Breadcrumbs {
    uint32_t finished = 0;  // F: the last marker the GPU finished
    uint32_t reached = 0;   // R: the last it reached
    uint32_t recorded = 0;  // N: the last recorded
};

// The whole report; without breadcrumbs only its first line.
std::string device_loss_report(const std::string& what, const Breadcrumbs* breadcrumbs, const BreadcrumbLabels& labels);

// One query result read with availability: the value and its availability word.
struct TimestampEntry {
    uint64_t value = 0;
    uint64_t available = 0;
};
// Ticks of the pairs (0,1), (2,3), … that are both available; none when no pair counted.
std::optional<uint64_t> timestamp_ticks(std::span<const TimestampEntry> entries, uint64_t mask);

}  // namespace halvard::gpu
