// BMP reading and the pixel comparison.

#include <gtest/gtest.h>

#include <cstring>

#include "game/replay/replay_pictures.h"

namespace replay_test {
namespace {

using skelda::replay::compare_images;
using skelda::replay::decode_bmp;
using skelda::replay::RgbImage;

// Stores v least significant byte first, the order BMP header fields use; the caller makes sure
// that four bytes fit.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 2x2 BMP with the given header values; pixel bytes are their own index.
std::vector<uint8_t> bmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, uint32_t header = 40) {
    // Compression 3 puts three 4-byte channel masks after the 54 header bytes, so the pixels start
    // at 66.
    const size_t offset = compression == 3 ? 66 : 54;
    // Rows are padded to a multiple of 4 bytes. Width 2 at 24 bits gives (48 + 31) / 8 = 9,
    // rounded down to 8: 6 pixel bytes and 2 of padding.
    const uint32_t stride = ((uint32_t(std::max(width, 0)) * bits + 31) / 8) & ~3u;
    std::vector<uint8_t> b(offset + size_t{stride} * uint32_t(std::abs(height)), 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    put32(b, 10, static_cast<uint32_t>(offset));
    put32(b, 14, header);
    put32(b, 18, static_cast<uint32_t>(width));
    put32(b, 22, static_cast<uint32_t>(height));
    b[28] = static_cast<uint8_t>(bits);
    put32(b, 30, compression);
    for (size_t i = offset; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i - offset);
    return b;
}

// An empty string means the file decoded, so a case that is wrongly accepted shows up as a
// mismatch with its expected text.
std::string decode_error(const std::vector<uint8_t>& b) {
    RgbImage image;
    std::string error;
    return decode_bmp(b.data(), b.size(), image, error) ? "" : error;
}

TEST(ReplayPictures, BmpRowsChannelsAndRefusals) {
    RgbImage image;
    std::string error;
    // 24 bits, bottom-up: the first output row is the file's last; each pixel is B, G, R.
    auto up = bmp(2, 2, 24, 0);
    // Rows are 8 bytes, so the last one starts at pixel byte 8; its B, G, R are 8, 9, 10, which is
    // 10, 9, 8 as RGB.
    ASSERT_TRUE(decode_bmp(up.data(), up.size(), image, error)) << error;
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 3), (std::vector<uint8_t>{10, 9, 8}));
    // A negative height stores the top row first, so the output begins with pixel bytes 0, 1, 2.
    auto down = bmp(2, -2, 24, 0);
    ASSERT_TRUE(decode_bmp(down.data(), down.size(), image, error));
    EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 3), (std::vector<uint8_t>{2, 1, 0}));
    // 32 bits with masks in the usual places decodes as the plain 32-bit form.
    auto fields = bmp(2, 2, 32, 3);
    put32(fields, 54, 0x00FF0000);
    put32(fields, 58, 0x0000FF00);
    put32(fields, 62, 0x000000FF);
    ASSERT_TRUE(decode_bmp(fields.data(), fields.size(), image, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 3), (std::vector<uint8_t>{10, 9, 8}));
    // This mask covers bits 11 to 15, five bits that do not fill a byte.
    put32(fields, 54, 0x0000F800);
    EXPECT_EQ(decode_error(fields), "BMP channel mask 0x0000F800 is not byte-aligned");

    auto cut = bmp(2, 2, 24, 0);
    cut.resize(cut.size() - 3);  // the last row's padding and one byte of its pixels
    auto short_header = bmp(2, 2, 24, 0);
    // One byte short of the 54 that the headers take.
    short_header.resize(53);
    auto too_wide = bmp(2, 2, 24, 0);
    put32(too_wide, 18, 0x7FFFFFFF);  // width x bytes would wrap a 32-bit sum
    auto tallest = bmp(2, 2, 24, 0);
    // Negating this height does not fit in an int32, and the file must still be refused as
    // truncated.
    put32(tallest, 22, 0x80000000);  // INT32_MIN rows
    struct Case {
        std::vector<uint8_t> file;
        const char* error;
    };
    const Case cases[] = {
        {short_header, "not a BMP file"},
        {bmp(2, 2, 24, 0, 12), "BMP core header not supported"},
        {bmp(2, 2, 16, 0), "unsupported BMP (bits 16, compression 0)"},
        {bmp(2, 2, 8, 0), "unsupported BMP (bits 8, compression 0)"},
        {bmp(0, 2, 24, 0), "BMP without pixels"},
        {bmp(2, 0, 24, 0), "BMP without pixels"},
        {cut, "BMP pixel data is truncated"},
        {too_wide, "BMP pixel data is truncated"},
        {tallest, "BMP pixel data is truncated"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.file), c.error);
}

RgbImage flat(uint32_t w, uint32_t h, uint8_t value) {
    return RgbImage{w, h, std::vector<uint8_t>(size_t{w} * h * 3, value)};
}

TEST(ReplayPictures, ComparisonSizesAndTolerance) {
    auto big = flat(960, 544, 10);
    auto small = flat(480, 272, 10);
    // Pictures of different sizes are compared at the smaller size, 480 x 272 = 130560 pixels.
    // Equal sizes keep their own, 960 x 544 = 522240.
    auto diff = compare_images(big, small, 0);
    EXPECT_EQ(diff.total, 130560u);
    EXPECT_EQ(diff.width, 480u);
    EXPECT_EQ(compare_images(big, flat(960, 544, 10), 0).total, 522240u);

    auto other = small;
    other.pixels[1] = 11;  // one channel of one pixel
    diff = compare_images(small, other, 0);
    EXPECT_EQ(diff.differing, 1u);
    // 1 / 130560 is about 0.00000766, printed as 0.000008; with 0.0 as the last argument one pixel
    // is enough to fail.
    EXPECT_EQ(skelda::replay::diff_text(diff, 0, 0.0), "diff 0.000008 (tol 0, 1/130560 px at 480x272) FAIL");
    // The tolerance is inclusive: at 3, a difference of 3 passes and 4 does not. A pixel counts
    // once even when all three channels differ, hence 130560 and not three times that.
    EXPECT_EQ(compare_images(small, flat(480, 272, 13), 3).differing, 0u);
    EXPECT_EQ(compare_images(small, flat(480, 272, 14), 3).differing, 130560u);
}

}  // namespace
}  // namespace replay_test
