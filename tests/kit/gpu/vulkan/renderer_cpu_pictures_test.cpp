// Pictures the CPU made, uploaded into render targets: scaling, bars in fill targets, two
// pictures in one frame, and the inputs that upload nothing.

#include <gtest/gtest.h>

#include <vector>

#include "draw_support.h"
#include "renderer_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using Rgb = std::array<uint8_t, 3>;

// A picture whose left half is one colour and right half another (RGBA bytes).
std::vector<uint8_t> halves(uint32_t width, uint32_t height, Rgb left, Rgb right, uint32_t row_length = 0) {
    // Zero means tightly packed rows.
    if (row_length == 0) row_length = width;
    // Padding keeps the grey 0x55 fill, which matches none of the test colours, so a wrong stride
    // would show up in the picture.
    std::vector<uint8_t> pixels(size_t{row_length} * height * 4, 0x55);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb& c = x < width / 2 ? left : right;
            uint8_t* p = &pixels[(size_t{y} * row_length + x) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    }
    return pixels;
}

// Presents the target, captures it to a bitmap and reads that back before the temporary folder
// goes out of scope. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
Bmp shown_picture(halvard::gpu::VulkanRenderer& renderer, uint32_t address) {
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "frame.bmp").string();
    EXPECT_TRUE(renderer.present(address));
    EXPECT_TRUE(renderer.capture_frame(path));
    return read_bmp(path);
}

constexpr Rgb kRed{230, 20, 10};
constexpr Rgb kBlue{10, 30, 240};
constexpr Rgb kGreen{20, 200, 40};
constexpr Rgb kBlack{0, 0, 0};

TEST(CpuPictures, APspSizedPictureFillsTheTargetAndRowLengthSkipsPadding) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    // Rows 512 pixels apart, as a frame buffer's stride; the padding must not show.
    const std::vector<uint8_t> pixels = halves(480, 272, kRed, kBlue, 512);
    renderer.upload_frame(0x04300000, pixels.data(), 480, 272, 512);
    const Bmp bmp = shown_picture(renderer, 0x04300000);
    ASSERT_EQ(bmp.width, 960u);
    ASSERT_EQ(bmp.height, 544u);
    EXPECT_EQ(bmp.at(2, 2), kRed);
    // The 480-pixel picture doubles to 960, so the colour edge falls at x = 480. Sampling ten
    // pixels either side keeps clear of any filtering across it.
    EXPECT_EQ(bmp.at(470, 272), kRed);
    EXPECT_EQ(bmp.at(490, 272), kBlue);
    EXPECT_EQ(bmp.at(957, 541), kBlue);
}

TEST(CpuPictures, TwoPicturesInOneFrameEachKeepTheirOwnBytes) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    const std::vector<uint8_t> first = halves(480, 272, kRed, kRed);
    const std::vector<uint8_t> second = halves(480, 272, kGreen, kGreen);
    // The uploads go into one open frame. If they shared the same staging bytes, the first target
    // would end up showing a later picture.
    renderer.begin_frame();
    renderer.upload_frame(0x04400000, first.data(), 480, 272, 480);
    renderer.upload_frame(0x04480000, second.data(), 480, 272, 480);
    // A third of another size in the same frame replaces the upload image the first two used.
    const std::vector<uint8_t> third = halves(320, 200, kBlue, kBlue);
    renderer.upload_frame(0x04500000, third.data(), 320, 200, 320);
    EXPECT_EQ(shown_picture(renderer, 0x04400000).at(480, 272), kRed);
    EXPECT_EQ(shown_picture(renderer, 0x04480000).at(480, 272), kGreen);
    EXPECT_EQ(shown_picture(renderer, 0x04500000).at(480, 272), kBlue);
}

TEST(CpuPictures, AFillTargetOfAnotherShapeGetsBlackBars) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    const VkExtent2D kept = s.target_extent;
    const halvard::settings::Aspect kept_aspect = s.aspect;
    // The target is created while the extent is overridden, so it alone gets the 1280-pixel width;
    // the shared renderer's extent goes back straight after, and its aspect once the upload is
    // done.
    s.target_extent = {1280, 544};
    std::string error;
    ASSERT_NE(s.target_for(0x04600000, error, 0), nullptr) << error;
    s.target_extent = kept;
    s.aspect = halvard::settings::Aspect::fill;
    const std::vector<uint8_t> pixels = halves(480, 272, kGreen, kGreen);
    renderer.upload_frame(0x04600000, pixels.data(), 480, 272, 480);
    s.aspect = kept_aspect;
    const Bmp bmp = shown_picture(renderer, 0x04600000);
    ASSERT_EQ(bmp.width, 1280u);
    // Scaled to the full height, the picture is 480 * 2 = 960 wide, leaving (1280 - 960) / 2 = 160
    // black pixels on each side. Green therefore covers x = 160 to 1119, and the samples sit about
    // two pixels either side of those edges.
    EXPECT_EQ(bmp.at(0, 272), kBlack);
    EXPECT_EQ(bmp.at(158, 272), kBlack);
    EXPECT_EQ(bmp.at(162, 272), kGreen);
    EXPECT_EQ(bmp.at(640, 0), kGreen);
    EXPECT_EQ(bmp.at(1117, 272), kGreen);
    EXPECT_EQ(bmp.at(1121, 272), kBlack);
    EXPECT_EQ(bmp.at(1279, 543), kBlack);
}

TEST(CpuPictures, BadPicturesUploadNothing) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    const std::vector<uint8_t> pixels = halves(480, 272, kRed, kRed);
    struct Case {
        const uint8_t* pixels;
        uint32_t width, height, row_length;
    };
    uint32_t address = 0x04700000;
    // In turn: a row shorter than the picture, no width, no height and no pixels. Each case uses a
    // fresh address, so a target found there can have come from that case alone.
    for (const Case c : {Case{pixels.data(), 480, 272, 479}, Case{pixels.data(), 0, 272, 480},
                         Case{pixels.data(), 480, 0, 480}, Case{nullptr, 480, 272, 480}}) {
        renderer.upload_frame(address, c.pixels, c.width, c.height, c.row_length);
        EXPECT_EQ(s.targets.count(address), 0u) << c.width << "x" << c.height << " / " << c.row_length;
        address += 0x10000;
    }
    // Larger than the upload image may be: refused with one line, however often it comes.
    testing::internal::CaptureStderr();
    // One picture is too wide and the other too tall, by a limit of 2048 each way. The message
    // must appear once and name the first, and the pixel vector is long enough for either.
    renderer.upload_frame(address, pixels.data(), 2049, 1, 2049);
    renderer.upload_frame(address, pixels.data(), 1, 4096, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Renderer: cannot upload frames (picture 2049x1 is larger than 2048x2048)\n");
    EXPECT_EQ(s.targets.count(address), 0u);
    // A refused picture must not have enlarged the shared upload image either.
    EXPECT_LE(s.upload_width, 2048u);
}

}  // namespace
