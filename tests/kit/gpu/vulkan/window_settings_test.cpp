// The window settings' arithmetic: window sizes, the fit of a picture in a fill target, and
// when a changed wanted target size is acted on.

#include "kit/gpu/vulkan/window_settings.h"

#include <gtest/gtest.h>

namespace {

using namespace halvard::gpu;

TEST(WindowSettings, WindowScaleAndInternalScaleAreBounded) {
    struct Case {
        uint32_t scale, width, height;
    };
    for (const Case c : {Case{0, 480, 272}, Case{1, 480, 272}, Case{2, 960, 544}, Case{4, 1920, 1088},
                         Case{9, 1920, 1088}, Case{0xFFFFFFFF, 1920, 1088}}) {
        const WindowSize size = window_size_for_scale(c.scale);
        EXPECT_EQ(size.width, c.width) << c.scale;
        EXPECT_EQ(size.height, c.height) << c.scale;
    }
    EXPECT_EQ(stored_internal_scale(0), 0u);
    EXPECT_EQ(stored_internal_scale(3), 3u);
    EXPECT_EQ(stored_internal_scale(12), 8u);
}

TEST(WindowSettings, FillTargetsOfAnotherShapeGetBars) {
    float sx = 0, sy = 0;
    EXPECT_FALSE(interface_fit_of(960, 544, sx, sy));
    EXPECT_FLOAT_EQ(sx, 1.0f);
    EXPECT_FLOAT_EQ(sy, 1.0f);
    ASSERT_TRUE(interface_fit_of(1280, 544, sx, sy));
    EXPECT_FLOAT_EQ(sx, 0.75f);
    EXPECT_FLOAT_EQ(sy, 1.0f);
    ASSERT_TRUE(interface_fit_of(960, 1088, sx, sy));  // taller than wide: bars above and below
    EXPECT_FLOAT_EQ(sx, 1.0f);
    EXPECT_FLOAT_EQ(sy, 0.5f);
    EXPECT_FALSE(interface_fit_of(0, 544, sx, sy));
}

TEST(WindowSettings, ASizeMustSettleForTwelveChecks) {
    ResizeWait wait;
    // A size changing at every check never resizes.
    for (uint32_t i = 0; i < 40; ++i) EXPECT_FALSE(settle_target_size(wait, 1000 + i, 600, 960, 544, false)) << i;
    // A stable one resizes at its twelfth check.
    wait = ResizeWait{};
    for (uint32_t i = 1; i < kSettledChecks; ++i) EXPECT_FALSE(settle_target_size(wait, 1440, 816, 960, 544, false));
    EXPECT_TRUE(settle_target_size(wait, 1440, 816, 960, 544, false));
    EXPECT_EQ(wait.checks, 0u);
    // Back at the current size: the count starts again.
    wait = ResizeWait{1440, 816, 5, false};
    EXPECT_FALSE(settle_target_size(wait, 960, 544, 960, 544, false));
    EXPECT_EQ(wait.checks, 0u);
    // A held picture blocks the waiting kind, not a setting's request.
    wait = ResizeWait{1440, 816, 11, false};
    EXPECT_FALSE(settle_target_size(wait, 1440, 816, 960, 544, true));
    EXPECT_EQ(wait.checks, 11u);
    wait.resize_now = true;
    EXPECT_TRUE(settle_target_size(wait, 1440, 816, 960, 544, true));
    EXPECT_FALSE(wait.resize_now);
    // A setting's request is dropped when the size already matches.
    wait = ResizeWait{0, 0, 0, true};
    EXPECT_FALSE(settle_target_size(wait, 960, 544, 960, 544, false));
    EXPECT_FALSE(wait.resize_now);
}

}  // namespace
