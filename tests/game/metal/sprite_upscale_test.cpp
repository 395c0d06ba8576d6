/*
 * Checks the fourfold sprite enlargement: the filter taps behind it, its treatment of alpha, and
 * the PNG writer. cubic_taps gives each output position along one axis four source indices and
 * weights, and upscale_sprite turns w x h RGBA pixels into 4w x 4h. The tests build small sprites
 * with picture. The hard-edge test works out its expected alpha from cubic_taps, so its result
 * means something only while the taps test holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "game/metal/sprite_upscale.h"
#include "tests/support/temp_folder.h"

namespace {

using skelda::gpu::cubic_taps;
using skelda::gpu::upscale_sprite;

TEST(SpriteUpscale, CubicTapsOfTwoAndTheFourPhases) {
    const auto taps = cubic_taps(2);
    ASSERT_EQ(taps.size(), 8u);
    // Output i is centred at (i + 0.5) / 4 - 0.5 in source pixels, and its taps run from one
    // before the floor to two after, clamped to the ends. For i = 0 that is -0.375, so -2, -1, 0,
    // 1 become 0, 0, 0, 1.
    const uint32_t expected[8][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 1, 1},
                                     {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(taps[i].index[k], expected[i][k]) << i << " " << k;
    // Catmull-Rom weights for centres 0.625, 0.875, 0.125 and 0.375 past the floor pixel; the last
    // two rows mirror the first two.
    const double weights[4][4] = {{-0.0439453, 0.3896484, 0.7275391, -0.0732422},
                                  {-0.0068359, 0.0908203, 0.9638672, -0.0478516},
                                  {-0.0478516, 0.9638672, 0.0908203, -0.0068359},
                                  {-0.0732422, 0.7275391, 0.3896484, -0.0439453}};
    const auto long_taps = cubic_taps(16);
    for (int i = 0; i < 64; ++i) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            // The table is rounded to seven places, hence the tolerance. Clamping at the ends
            // changes indices only, so the four phases repeat over the whole length.
            EXPECT_NEAR(long_taps[i].weight[k], weights[i % 4][k], 5e-8) << i << " " << k;
            sum += long_taps[i].weight[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

// Pixels in RGBA bytes.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t rgb, const std::vector<uint8_t>& alphas) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        // The low byte is red: 0x336699 gives the bytes 99 66 33. Alphas repeat in row order, and
        // the list must not be empty or the modulo divides by zero.
        p[i * 4] = rgb & 0xFF, p[i * 4 + 1] = (rgb >> 8) & 0xFF, p[i * 4 + 2] = (rgb >> 16) & 0xFF;
        p[i * 4 + 3] = alphas[i % alphas.size()];
    }
    return p;
}

TEST(SpriteUpscale, OnePixelBecomesAUniformBlock) {
    // Every tap clamps to the one pixel and the weights add up to 1, so colour and alpha come
    // through unchanged; 200 is not pushed to 255.
    const auto one = picture(1, 1, 0x336699, {200});
    std::vector<uint8_t> out;
    upscale_sprite(one.data(), 1, 1, out);
    ASSERT_EQ(out.size(), 16u * 4);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i * 4], 0x99);
        EXPECT_EQ(out[i * 4 + 1], 0x66);
        EXPECT_EQ(out[i * 4 + 2], 0x33);
        EXPECT_EQ(out[i * 4 + 3], 200);
    }
    // A zero side must empty the vector, which still holds the 64 bytes of the call above.
    upscale_sprite(one.data(), 0, 5, out);
    EXPECT_TRUE(out.empty());
}

TEST(SpriteUpscale, AlphaRulesOfTheCases) {
    std::vector<uint8_t> out;
    // Alpha 0x80 everywhere stays 0x80.
    const auto half = picture(3, 2, 0xFFFFFF, {0x80});
    upscale_sprite(half.data(), 3, 2, out);
    for (size_t i = 0; i < out.size() / 4; ++i) ASSERT_EQ(out[i * 4 + 3], 0x80) << i;
    // Wholly transparent: alpha 0 everywhere, the colours kept.
    const auto clear = picture(2, 2, 0x102030, {0});
    upscale_sprite(clear.data(), 2, 2, out);
    for (size_t i = 0; i < out.size() / 4; ++i) {
        ASSERT_EQ(out[i * 4 + 3], 0) << i;
        ASSERT_EQ(out[i * 4], 0x30) << i;
    }
    // Left column opaque, right transparent: sharpened, the edge pixels land on 0 or 255 or between.
    const auto edge = picture(2, 1, 0x0000FF, {255, 0});
    upscale_sprite(edge.data(), 2, 1, out);
    ASSERT_EQ(out.size(), 8u * 4 * 4);
    // Column j's alpha is the horizontal resample of (1, 0) with taps of length 2.
    const auto taps = cubic_taps(2);
    // Only the first output row is compared.
    for (int j = 0; j < 8; ++j) {
        double a = 0;
        for (int k = 0; k < 4; ++k) a += taps[j].weight[k] * (taps[j].index[k] == 0 ? 1.0 : 0.0);
        a = std::clamp(a, 0.0, 1.0);
        // A smoothstep from 7/25 = 0.28 to 18/25 = 0.72. For column 3, a = 0.7275 - 0.0732 =
        // 0.6543, u = 0.8507 and sharpened = 0.9398, which gives alpha 240.
        const double u = std::clamp((a * 25 - 7) / 11, 0.0, 1.0);
        const double sharpened = u * u * (3 - 2 * u);
        EXPECT_EQ(out[j * 4 + 3], static_cast<uint8_t>(sharpened * 255 + 0.5)) << j;
        if (a <= 0.001) EXPECT_EQ(out[j * 4], 0) << j;  // black where nothing is left
    }
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[7 * 4 + 3], 0);
}

TEST(SpriteUpscale, SoftShadowsAreNotSharpened) {
    // Alphas spread over many values: fewer than 60 % at 0 or at the maximum.
    std::vector<uint8_t> alphas;
    // 50 to 200 in steps of 10: none is 0 and only one in 16 is the maximum.
    for (int i = 0; i < 16; ++i) alphas.push_back(static_cast<uint8_t>(i * 10 + 50));
    const auto soft = picture(4, 4, 0, alphas);
    std::vector<uint8_t> out;
    upscale_sprite(soft.data(), 4, 4, out);
    // Sharpening would push 0.28..0.72 apart; unsharpened the middle keeps middle values.
    size_t middle = 0;
    for (size_t i = 0; i < out.size() / 4; ++i)
        if (out[i * 4 + 3] > 90 && out[i * 4 + 3] < 150) ++middle;
    // Source alphas 100 to 140, 5 of the 16, lie in the middle band, so roughly 80 of the 256
    // output pixels should too.
    EXPECT_GT(middle, 60u);
}

TEST(SpriteUpscale, PngFiles) {
    test_support::TempFolder folder;
    const auto p = picture(3, 2, 0x112233, {255, 0});
    const auto path = folder.path() / "sprite.png";
    ASSERT_TRUE(skelda::gpu::write_png(path.string(), p.data(), 3, 2));
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, checksum 4.
    ASSERT_GE(bytes.size(), 33u);
    EXPECT_EQ(std::string(bytes.data() + 1, 3), "PNG");
    EXPECT_EQ(std::string(bytes.data() + 12, 4), "IHDR");
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 6);  // RGBA
    // The writer does not make a missing folder; it returns false.
    EXPECT_FALSE(skelda::gpu::write_png((folder.path() / "missing" / "x.png").string(), p.data(), 3, 2));
}

}  // namespace
