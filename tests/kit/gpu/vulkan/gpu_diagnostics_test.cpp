// The device-loss report and the sum of a slot's timestamp pairs.

#include <gtest/gtest.h>

#include "kit/gpu/vulkan/gpu_diagnostics.h"

namespace {

using namespace halvard::gpu;

// Feeds hand-made marker numbers and timestamp entries to the functions, so no device has to be
// lost. labels_up_to names markers 1 to n as m1 to mn. A Breadcrumbs value holds the last
// finished, last reached and last recorded marker, and the report calls a marker done, busy or
// queued by comparing it with the first two. The timestamp test stands apart and reads its entries
// two by two as begin and end.
BreadcrumbLabels labels_up_to(uint32_t n) {
    BreadcrumbLabels labels;
    for (uint32_t i = 1; i <= n; ++i) labels.set(i, "m" + std::to_string(i));
    return labels;
}

TEST(DeviceLossReport, ListsTheMarkersAroundTheLastFinished) {
    const BreadcrumbLabels labels = labels_up_to(40);
    const Breadcrumbs marks{3, 5, 40};
    const std::string report = device_loss_report("a frame's submit", &marks, labels);
    std::string expected =
        "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in a frame's submit\n"
        "[render] breadcrumbs: last finished 3 m3; last reached 5 m5; last recorded 40\n";
    // The list runs from 8 before the last finished marker to 24 after it, cut off at marker 1:
    // here 3 - 8 becomes 1, and 3 + 24 = 27.
    for (uint32_t i = 1; i <= 27; ++i) {
        expected += "[render]   " + std::to_string(i) + (i <= 3 ? " done " : i > 5 ? " queued " : " busy ") + "m" +
                    std::to_string(i) + "\n";
    }
    EXPECT_EQ(report, expected);
}

TEST(DeviceLossReport, StartsEightBeforeAndStopsAtTheLastRecorded) {
    const BreadcrumbLabels labels = labels_up_to(101);
    // Here 100 - 8 = 92 starts the list, and the last recorded marker, 101, ends it before 124.
    const Breadcrumbs marks{100, 101, 101};
    const std::string report = device_loss_report("x", &marks, labels);
    EXPECT_EQ(report.find("[render]   91 "), std::string::npos);
    EXPECT_NE(report.find("[render]   92 done m92\n"), std::string::npos);
    EXPECT_NE(report.find("[render]   100 done m100\n"), std::string::npos);
    EXPECT_NE(report.find("[render]   101 busy m101\n"), std::string::npos);
    EXPECT_EQ(report.find("[render]   102"), std::string::npos);
}

TEST(DeviceLossReport, WithoutBreadcrumbsOnlyTheFirstLine) {
    EXPECT_EQ(device_loss_report("the wait for a frame two back", nullptr, BreadcrumbLabels{}),
              "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in the wait for a frame two back\n");
}

TEST(DeviceLossReport, TheRingKeepsTheLaterLabel) {
    BreadcrumbLabels labels;
    labels.set(5, "old");
    // 5 and 5 + 1024 share one slot of the ring, so the second set replaces the first.
    labels.set(5 + 1024, "new");
    EXPECT_EQ(labels.get(5), "new");
}

TEST(TimestampTicks, CountsAvailablePairsModuloTheMask) {
    const TimestampEntry three[] = {{1000, 1}, {2'001'000, 1}, {5, 1}};
    EXPECT_EQ(timestamp_ticks(three, ~0ull), 2'000'000u);  // only the pair (0, 1)
    const TimestampEntry one[] = {{1000, 1}};
    EXPECT_FALSE(timestamp_ticks(one, ~0ull).has_value());
    // The counter wrapped between begin and end; masking the difference to 36 bits gives 0x10 +
    // 0x10 = 0x20.
    const TimestampEntry wrapped[] = {{0xFFFFFFFF0ull, 1}, {0x10, 1}};
    EXPECT_EQ(timestamp_ticks(wrapped, 0xFFFFFFFFFull), 0x20u);
    // The first pair is left out because its end is not available; the second gives 14 - 10 = 4.
    const TimestampEntry unavailable[] = {{1, 1}, {9, 0}, {10, 1}, {14, 1}};
    EXPECT_EQ(timestamp_ticks(unavailable, ~0ull), 4u);
}

}  // namespace
