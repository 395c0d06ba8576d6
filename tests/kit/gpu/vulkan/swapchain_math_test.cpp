// The sizes the window asks for, the present mode, the image count and the game picture's box.

#include <gtest/gtest.h>

#include "kit/gpu/vulkan/swapchain_math.h"

namespace {

using namespace halvard::gpu;
using halvard::settings::Aspect;
using halvard::settings::PresentMode;

// For the original and stretch aspects the result is a whole multiple of 480 x 272. With scale 0
// the multiple comes from the rectangle: 1280 / 480 = 2.667 and 720 / 272 = 2.647, original taking
// the smaller and stretch the larger, both rounded up to 3. Fill keeps the rectangle's own ratio
// instead: at scale 2 the height is 544 and the width 544 x 1280 / 720 = 967.
TEST(SwapchainMath, WantedTargetExtentFollowsTheWindowAndTheScale) {
    struct Row {
        VkExtent2D rect;
        VkExtent2D target;
        uint32_t scale;
        Aspect aspect;
        VkExtent2D expected;
    } rows[] = {
        {{1280, 720}, {960, 544}, 0, Aspect::original, {1440, 816}},  // m = 2.647, s = 3
        {{1280, 720}, {960, 544}, 0, Aspect::stretch, {1440, 816}},   // m = 2.667, s = 3
        {{960, 544}, {960, 544}, 0, Aspect::original, {960, 544}},    // s = ceil(1.99) = 2
        {{0, 0}, {960, 544}, 0, Aspect::original, {960, 544}},        // no rectangle: the target's size
        {{5000, 3000}, {960, 544}, 0, Aspect::original, {2880, 1632}},  // at most 6
        {{100, 100}, {960, 544}, 0, Aspect::original, {480, 272}},    // at least 1
        {{1280, 720}, {960, 544}, 4, Aspect::original, {1920, 1088}},
        {{2000, 400}, {960, 544}, 0, Aspect::fill, {2000, 400}},      // r = 5, h = 400
        {{10000, 1000}, {960, 544}, 0, Aspect::fill, {8000, 1000}},   // r clamped to 8
        {{16000, 2000}, {960, 544}, 0, Aspect::fill, {8192, 1024}},   // h 1632 lowered to 1024
        {{1280, 720}, {960, 544}, 2, Aspect::fill, {967, 544}},       // h = 2 x 272
        {{300, 100}, {960, 544}, 0, Aspect::fill, {816, 272}},        // H raised to 272
    };
    for (const Row& r : rows) {
        const VkExtent2D got = wanted_target_extent(r.rect, r.target, r.scale, r.aspect);
        EXPECT_EQ(got.width, r.expected.width) << r.rect.width << "x" << r.rect.height << " scale " << r.scale;
        EXPECT_EQ(got.height, r.expected.height) << r.rect.width << "x" << r.rect.height << " scale " << r.scale;
    }
}

// The requested mode is used only if the surface lists it. FIFO is the fallback because Vulkan
// requires every presentable surface to support it.
TEST(SwapchainMath, PresentModeFallsBackToFifo) {
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_EQ(wanted_present_mode(PresentMode::immediate, all), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(wanted_present_mode(PresentMode::mailbox, all), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(wanted_present_mode(PresentMode::vsync, all), VK_PRESENT_MODE_FIFO_KHR);
    // Mailbox is missing from this list, so the request ends at FIFO.
    EXPECT_EQ(wanted_present_mode(PresentMode::mailbox, fifo_only), VK_PRESENT_MODE_FIFO_KHR);
    // A setting value that maps to no mode gives FIFO even when every mode is on offer.
    EXPECT_EQ(wanted_present_mode(static_cast<PresentMode>(7), all), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_FIFO_RELAXED_KHR), "FIFO_RELAXED");
    EXPECT_STREQ(present_mode_name(static_cast<VkPresentModeKHR>(9)), "OTHER");
}

// The arguments are the mode, then the surface's minimum and maximum image counts, where a maximum
// of 0 means no upper limit in Vulkan. Mailbox gets three images where FIFO gets two; a minimum of
// 4 raises FIFO to 4, and a maximum of 2 holds mailbox down to 2.
TEST(SwapchainMath, ImageCountFollowsTheModeWithinTheSurfacesLimits) {
    EXPECT_EQ(swapchain_image_count(VK_PRESENT_MODE_MAILBOX_KHR, 2, 0), 3u);
    EXPECT_EQ(swapchain_image_count(VK_PRESENT_MODE_FIFO_KHR, 1, 0), 2u);
    EXPECT_EQ(swapchain_image_count(VK_PRESENT_MODE_FIFO_KHR, 4, 8), 4u);
    EXPECT_EQ(swapchain_image_count(VK_PRESENT_MODE_MAILBOX_KHR, 1, 2), 2u);
}

TEST(SwapchainMath, ExtentComesFromTheWindowWhenTheSurfaceLeavesIt) {
    VkSurfaceCapabilitiesKHR caps{};
    // In Vulkan this special value means that the surface takes its size from the swapchain, so
    // the window's 1280 x 720 is used, here well within the limits.
    caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
    caps.minImageExtent = {1, 1};
    caps.maxImageExtent = {4096, 4096};
    VkExtent2D e = swapchain_extent_for(caps, 1280, 720, {960, 544});
    EXPECT_EQ(e.width, 1280u);
    EXPECT_EQ(e.height, 720u);
    // With no window size either, the last argument supplies the extent. The minimum of 0 means
    // that clamping alone would not turn the zero size into a usable one.
    caps.minImageExtent = {0, 0};
    e = swapchain_extent_for(caps, 0, 0, {960, 544});
    EXPECT_EQ(e.width, 960u);
    EXPECT_EQ(e.height, 544u);
    // A concrete current extent wins over the window's size.
    caps.currentExtent = {800, 600};
    e = swapchain_extent_for(caps, 1280, 720, {960, 544});
    EXPECT_EQ(e.width, 800u);
}

// The original aspect fits 480:272 into the rectangle and centres it. In 1280 x 720 the width is
// 720 x 480 / 272 = 1270.6, rounded to 1271, and the left margin (1280 - 1271) / 2 is cut to 4.
// Stretch and fill take the whole rectangle.
TEST(SwapchainMath, BlitBoxCentresThePictureForTheOriginalAspect) {
    struct Row {
        VkRect2D rect;
        VkExtent2D swapchain;
        Aspect aspect;
        BlitBox expected;
    } rows[] = {
        {{{0, 0}, {960, 544}}, {960, 544}, Aspect::original, {0, 0, 960, 544, false}},
        {{{0, 0}, {1280, 544}}, {1280, 544}, Aspect::original, {160, 0, 960, 544, true}},
        {{{0, 0}, {1280, 720}}, {1280, 720}, Aspect::original, {4, 0, 1271, 720, true}},
        {{{0, 0}, {1280, 720}}, {1280, 720}, Aspect::stretch, {0, 0, 1280, 720, false}},
        {{{0, 0}, {1280, 720}}, {1280, 720}, Aspect::fill, {0, 0, 1280, 720, false}},
        {{{100, 50}, {800, 600}}, {1280, 720}, Aspect::stretch, {100, 50, 800, 600, true}},
    };
    for (const Row& r : rows) {
        const BlitBox b = game_blit_box(r.rect, r.swapchain, r.aspect);
        EXPECT_EQ(b.x, r.expected.x) << r.rect.extent.width;
        EXPECT_EQ(b.y, r.expected.y) << r.rect.extent.width;
        EXPECT_EQ(b.width, r.expected.width) << r.rect.extent.width;
        EXPECT_EQ(b.height, r.expected.height) << r.rect.extent.width;
        // Clearing is expected whenever the box leaves part of the swapchain image uncovered, as
        // with side bars or a rectangle smaller than the window; otherwise those pixels would not
        // be written by the blit.
        EXPECT_EQ(b.clear_first, r.expected.clear_first) << r.rect.extent.width;
    }
}

}  // namespace
