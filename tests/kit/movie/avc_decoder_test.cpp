// The H.264 decoder over units that libx264 encodes as the test runs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/movie/avc_decoder.h"
#include "kit/movie/picture_convert.h"
#include "tools/make_test_movie/test_movie.h"

namespace movie_test {
namespace {

using halvard::movie::AvcDecoder;
using halvard::movie::Picture;

// Feeds the units in order, then drains, because the decoder may hold pictures back until it is
// told that no more input comes. The one Picture is reused for each call, so a copy goes into the
// list.
std::vector<Picture> decode_all(const test_movie::Movie& movie) {
    AvcDecoder decoder;
    EXPECT_TRUE(decoder.open());
    std::vector<Picture> pictures;
    Picture p;
    for (const auto& unit : movie.video) {
        if (decoder.decode(unit.bytes, p))
            pictures.push_back(p);
    }
    while (decoder.drain(p))
        pictures.push_back(p);
    return pictures;
}

TEST(AvcDecoder, FlatFramesComeOutInTheirSizeAndColour) {
    test_movie::MovieSpec spec;
    spec.frames = 6;
    const test_movie::Movie movie = test_movie::make_movie(spec);
    const std::vector<Picture> pictures = decode_all(movie);
    ASSERT_EQ(pictures.size(), 6u);
    for (size_t k = 0; k < pictures.size(); ++k) {
        const Picture& p = pictures[k];
        EXPECT_EQ(p.width, 480u);
        EXPECT_EQ(p.height, 272u);
        EXPECT_FALSE(p.full_range);
        // One luma byte per pixel gives 480 * 272 = 130560, and each chroma plane has half the
        // width and height, 240 * 136 = 32640.
        ASSERT_EQ(p.y.size(), 130560u);
        ASSERT_EQ(p.cb.size(), 32640u);
        ASSERT_EQ(p.cr.size(), 32640u);
        const auto& c = spec.colours[k % spec.colours.size()];
        // Checks a sample of the pixels to save time. The steps 97 and 31 share no factor with the
        // row widths 480 and 240, so the samples move across the columns. The margin of 2 allows
        // for lossy coding.
        for (size_t i = 0; i < p.y.size(); i += 97)
            ASSERT_LE(std::abs(p.y[i] - c[0]), 2) << "frame " << k;
        for (size_t i = 0; i < p.cb.size(); i += 31) {
            ASSERT_LE(std::abs(p.cb[i] - c[1]), 2) << "frame " << k;
            ASSERT_LE(std::abs(p.cr[i] - c[2]), 2) << "frame " << k;
        }
    }
}

TEST(AvcDecoder, FullRangeStreamsAreMarkedAndOtherLayoutsGiveNoPicture) {
    test_movie::MovieSpec spec;
    spec.frames = 2;
    spec.full_range = true;
    const std::vector<Picture> full = decode_all(test_movie::make_movie(spec));
    ASSERT_EQ(full.size(), 2u);
    EXPECT_TRUE(full[0].full_range);

    spec.full_range = false;
    spec.yuv422 = true;
    EXPECT_TRUE(decode_all(test_movie::make_movie(spec)).empty()) << "4:2:2 pictures never come out";
}

TEST(AvcDecoder, StatesRefuseWhatTheyCannotTake) {
    Picture p;
    // Odd sizes round up, so the last column and row still have chroma: 481 gives 241 and 273
    // gives 137.
    p.width = 481;
    p.height = 273;
    EXPECT_EQ(p.chroma_width(), 241u);
    EXPECT_EQ(p.chroma_height(), 137u);

    AvcDecoder decoder;
    const std::vector<uint8_t> garbage(300, 0x5A);
    EXPECT_FALSE(decoder.decode(garbage, p)) << "closed";
    ASSERT_TRUE(decoder.open());
    EXPECT_FALSE(decoder.decode({}, p)) << "empty unit";
    EXPECT_FALSE(decoder.decode(garbage, p)) << "garbage";
    std::vector<uint8_t> noise(4000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    // A start code and the header byte of an IDR slice make the noise look like a real unit, so it
    // gets past the search for a start and fails later than the plain garbage.
    noise[0] = 0, noise[1] = 0, noise[2] = 1, noise[3] = 0x65;
    EXPECT_FALSE(decoder.decode(noise, p)) << "a slice without parameter sets";

    test_movie::MovieSpec spec;
    spec.frames = 2;
    const test_movie::Movie movie = test_movie::make_movie(spec);
    // Good input still decodes after the refusals above, so a bad unit does not spoil the open
    // decoder.
    EXPECT_TRUE(decoder.decode(movie.video[0].bytes, p));
    while (decoder.drain(p)) {
    }
    EXPECT_FALSE(decoder.decode(movie.video[1].bytes, p)) << "draining until reset";
    decoder.reset();
    decoder.close();
    ASSERT_TRUE(decoder.open());
    // A newly opened decoder remembers no parameter sets, so this works only because the movie's
    // first unit brings its own.
    EXPECT_TRUE(decoder.decode(movie.video[0].bytes, p));
}

}  // namespace
}  // namespace movie_test
