// Display settings on the shared renderer: the render-target resize after a settled size,
// pictures kept across it, the held picture, present modes and the aspect answers.

#include <gtest/gtest.h>

#include <vector>

#include "draw_support.h"
#include "renderer_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using Rgb = std::array<uint8_t, 3>;

// Fills a whole 480x272 picture with one opaque colour, four bytes per pixel, so a test can sample
// it anywhere and compare exactly, without depending on scaling or filtering at edges.
std::vector<uint8_t> solid(Rgb c) {
    std::vector<uint8_t> pixels(480 * 272 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = c[0], pixels[i + 1] = c[1], pixels[i + 2] = c[2], pixels[i + 3] = 255;
    }
    return pixels;
}

// Presents this address with a window capture pending and reads the window back.
Bmp window_after_present(halvard::gpu::VulkanRenderer& renderer, uint32_t address) {
    // Must outlive the read_bmp call below, since the capture is written inside this folder.
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "window.bmp").string();
    renderer.capture_window(path);
    // GoogleTest allows one stdout capture at a time, so callers must end their own capture before
    // calling this helper.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(renderer.present(address));
    testing::internal::GetCapturedStdout();
    return read_bmp(path);
}

// The three channels differ in both colours, so a swapped channel order fails the comparisons too.
constexpr Rgb kRed{230, 20, 10};
constexpr Rgb kBlue{10, 30, 240};

TEST(RendererSettings, TargetsFollowASettledSizeAndKeepTheirPictures) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    Impl& s = *renderer.state();
    const std::vector<uint8_t> red = solid(kRed);
    renderer.upload_frame(0x04900000, red.data(), 480, 272, 480);
    testing::internal::CaptureStdout();
    renderer.present(0x04900000);
    testing::internal::GetCapturedStdout();
    // The rest of the test counts on starting at scale 2, 480 * 2 = 960; a different scale left on
    // the shared renderer stops it here.
    ASSERT_EQ(s.target_extent.width, 960u);

    // A wanted size of its own (scale 3) without a setting's request: twelve checks.
    const uint32_t kept_scale = s.internal_scale;
    s.internal_scale = 3;
    // Calls 1 to 11 must leave the size alone; the call under the capture below is the twelfth and
    // does the resize.
    for (int i = 1; i < 12; ++i) {
        s.follow_window();
        EXPECT_EQ(s.target_extent.width, 960u) << i;
    }
    testing::internal::CaptureStdout();
    s.follow_window();
    const std::string out = testing::internal::GetCapturedStdout();
    // Scale 3 gives 480 * 3 = 1440 by 272 * 3 = 816.
    EXPECT_NE(out.find("[render] internal resolution 1440x816\n"), std::string::npos) << out;
    EXPECT_EQ(s.target_extent.width, 1440u);
    EXPECT_EQ(s.target_extent.height, 816u);
    // Asserted rather than expected, because at() on the next line would throw if the entry were
    // gone.
    ASSERT_EQ(s.targets.count(0x04900000), 1u);
    EXPECT_EQ(s.targets.at(0x04900000).width, 1440u);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "kept.bmp").string();
    ASSERT_TRUE(renderer.capture_frame(path));
    const Bmp kept = read_bmp(path);
    ASSERT_EQ(kept.width, 1440u);
    // A point near the middle of the 1440x816 image. Nothing was uploaded after the resize, so red
    // here means the old picture was carried into the new target.
    EXPECT_EQ(kept.at(700, 400), kRed);
    // Width sits in the low 32 bits and height in the high 32. The height is widened first because
    // shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(renderer.target_size(), 1440 | uint64_t{816} << 32);

    // A setting's change applies at once.
    testing::internal::CaptureStdout();
    // Also puts the shared renderer back to the scale the other tests expect.
    renderer.set_internal_scale(kept_scale);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.target_extent.width, 960u);
    EXPECT_FALSE(s.resize_now);
}

TEST(RendererSettings, AHeldPictureIsShownUntilReleased) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    const std::vector<uint8_t> red = solid(kRed);
    const std::vector<uint8_t> blue = solid(kBlue);
    renderer.upload_frame(0x04A00000, red.data(), 480, 272, 480);
    EXPECT_EQ(window_after_present(renderer, 0x04A00000).at(480, 272), kRed);
    renderer.hold_frame(true);
    EXPECT_TRUE(renderer.frame_held());
    // The new picture goes to the same address while the hold is on. The window must stay red now,
    // and turn blue after the release without another upload.
    renderer.upload_frame(0x04A00000, blue.data(), 480, 272, 480);
    EXPECT_EQ(window_after_present(renderer, 0x04A00000).at(480, 272), kRed);
    EXPECT_EQ(s.shown_address, 0x04A00000u);
    // The waiting kind of resize does not happen while held.
    const uint32_t kept_scale = s.internal_scale;
    s.internal_scale = 3;
    // Twenty checks are well past the twelve that trigger a resize when nothing is held.
    for (int i = 0; i < 20; ++i) s.follow_window();
    EXPECT_EQ(s.target_extent.width, 960u);
    // Restored before the release, so no differing size is left for a later follow_window to act
    // on.
    s.internal_scale = kept_scale;
    renderer.hold_frame(false);
    EXPECT_FALSE(renderer.frame_held());
    EXPECT_EQ(s.held_target.color_image, VK_NULL_HANDLE);
    EXPECT_EQ(s.held_target.stride, 512u);
    EXPECT_EQ(window_after_present(renderer, 0x04A00000).at(480, 272), kBlue);
    // Nothing to hold at an address without a target.
    s.shown_address = 0x0BAD0000;
    renderer.hold_frame(true);
    EXPECT_FALSE(renderer.frame_held());
}

TEST(RendererSettings, PresentModesAndAspectAnswers) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    using halvard::settings::PresentMode;
    EXPECT_TRUE(renderer.supports_present_mode(PresentMode::vsync));
    // Mailbox is optional in Vulkan, so the expected answer comes from the modes the renderer
    // listed, and the test holds on devices with or without it.
    const bool mailbox = std::find(s.present_modes.begin(), s.present_modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) !=
                         s.present_modes.end();
    EXPECT_EQ(renderer.supports_present_mode(PresentMode::mailbox), mailbox);
    // A renderer that is only constructed must still answer: no present mode is supported, and the
    // aspect falls back to 480 / 272.
    halvard::gpu::VulkanRenderer down;
    EXPECT_FALSE(down.supports_present_mode(PresentMode::vsync));
    EXPECT_FLOAT_EQ(down.game_aspect(), 480.0f / 272.0f);

    // The change is recorded and the swapchain marked stale.
    renderer.set_present_mode(PresentMode::immediate);
    EXPECT_TRUE(s.swapchain_stale);
    EXPECT_EQ(s.present_mode_setting, PresentMode::immediate);
    renderer.set_present_mode(PresentMode::vsync);
    EXPECT_FLOAT_EQ(renderer.game_aspect(), 480.0f / 272.0f);
    renderer.set_perf_overlay(true);
    // The overlay shows only if it is ready, so the test passes whether or not it could be set up.
    EXPECT_EQ(s.perf_overlay_shown, s.overlay_ready);
    renderer.set_perf_overlay(false);
    EXPECT_FALSE(s.perf_overlay_shown);
    renderer.set_sharp_textures(true);
    EXPECT_TRUE(s.sharp_textures);
    renderer.set_sharp_textures(false);
}

}  // namespace
