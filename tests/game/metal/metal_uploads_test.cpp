// CPU pictures into targets: scale blocks, the fitted picture between bars, small pictures.

#include <gtest/gtest.h>

#include <vector>

#include "game/metal/metal_shared.h"
#include "metal_fixture.h"

namespace {

using namespace metal_test;

// 480 x 272 RGBA pixels, each telling its own column and row.
std::vector<uint32_t> pattern(uint32_t width = 480, uint32_t height = 272) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    // The column sits in the low 12 bits and the row above it, so both must stay below 4096:
    // column 5 of row 2 is 0xFF002005.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pixels[y * width + x] = 0xFF000000u | (y << 12) | x;
    return pixels;
}

// Points into the vector, which must outlive the use of the pointer.
const uint8_t* bytes(const std::vector<uint32_t>& pixels) { return reinterpret_cast<const uint8_t*>(pixels.data()); }

TEST(MetalUploads, AtScaleThreeEachPixelIsAThreeByThreeBlock) {
    StartedBackend s(3);
    const auto picture = pattern();
    s.backend.upload_frame(0x08800000, bytes(picture), 480, 272, 480);
    Target* t = s.backend.latest_target_at(0x08800000);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->width, 1440u);
    ASSERT_EQ(t->color->height(), 816u);
    // The texture's bytes are read directly below, so the upload has to be committed first.
    s.backend.commit(true);
    const auto* texels = reinterpret_cast<const uint32_t*>(t->color->bytes().data());
    // Integer division finds the source pixel: texels 0 to 2 read column 0, and the last one,
    // (1439, 815), reads pixel (479, 271).
    for (uint32_t y = 0; y < 816; ++y)
        for (uint32_t x = 0; x < 1440; ++x)
            ASSERT_EQ(texels[y * 1440 + x], picture[(y / 3) * 480 + x / 3]) << x << "," << y;
    EXPECT_EQ(s.backend.stats.uploads, 1u);
    EXPECT_TRUE(t->guest_words.empty());
    EXPECT_FALSE(s.backend.frame_written_back(*t));
}

TEST(MetalUploads, WiderTargetsGetTheFittedPictureBetweenBlackBars) {
    // bar is half of what the scaled picture leaves free: (640 - 480) / 2 = 80 and (1200 - 2 x
    // 480) / 2 = 120.
    struct Case {
        uint32_t drawable_width, drawable_height, scale, width, bar;
    } cases[] = {{640, 272, 1, 640, 80}, {1200, 544, 2, 1200, 120}};
    for (const Case& c : cases) {
        StartedBackend s;
        // set_internal_scale takes the target width from the fill flag and drawable size of that
        // moment. Both outlive this backend, so they are put back at once; the upload below still
        // gets the wide target.
        skelda::metal::set_fill(true);
        skelda::metal::set_drawable_size(c.drawable_width, c.drawable_height);
        s.backend.set_internal_scale(c.scale);
        skelda::metal::set_fill(false);
        skelda::metal::set_drawable_size(0, 0);
        const auto picture = pattern();
        s.backend.upload_frame(0x08800000, bytes(picture), 480, 272, 480);
        Target* t = s.backend.latest_target_at(0x08800000);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->width, c.width);
        const uint32_t H = c.scale * 272;
        // In the top, middle and bottom rows, looks at both edges of each bar and at the first and
        // last picture column, where an offset wrong by one would show.
        for (uint32_t y : {0u, H / 2, H - 1}) {
            EXPECT_EQ(s.texel(*t, 0, y), 0xFF000000u);
            EXPECT_EQ(s.texel(*t, c.bar - 1, y), 0xFF000000u);
            EXPECT_EQ(s.texel(*t, c.width - c.bar, y), 0xFF000000u);
            EXPECT_EQ(s.texel(*t, c.width - 1, y), 0xFF000000u);
            EXPECT_EQ(s.texel(*t, c.bar, y), picture[(y / c.scale) * 480]);
            EXPECT_EQ(s.texel(*t, c.width - c.bar - 1, y), picture[(y / c.scale) * 480 + 479]);
        }
    }
}

TEST(MetalUploads, SmallPicturesLandTopLeftWithOneReport) {
    StartedBackend s;
    const auto picture = pattern(320, 240);
    // A pattern's value depends only on column and row, so both uploads show the same 320 x 240
    // picture; a misread stride would shift the rows.
    const auto wider = pattern(512, 240);
    std::string out = output_of([&] {
        s.backend.upload_frame(0x08800000, bytes(wider), 320, 240, 512);
        s.backend.upload_frame(0x08800000, bytes(picture), 320, 240, 320);  // the same target, whatever the stride
    });
    // 0x140 is the width, 320. Two uploads give a single line.
    EXPECT_EQ(out, "[metal] CPU picture not 480x272 (copied to the top left, unscaled), width 0x140 is not emulated\n");
    EXPECT_EQ(s.backend.targets.size(), 1u);
    Target* t = s.backend.latest_target_at(0x08800000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(s.texel(*t, 319, 239), picture[239 * 320 + 319]);
    EXPECT_EQ(s.texel(*t, 320, 0), 0u);  // beyond the picture the new target stays cleared
    EXPECT_EQ(s.texel(*t, 0, 240), 0u);
    // A draw snapshots it again, so the next flip writes it back.
    s.draw(0x08800000, 320, 3);
    EXPECT_FALSE(s.backend.frame_written_back(*t));  // outside VRAM
}

}  // namespace
