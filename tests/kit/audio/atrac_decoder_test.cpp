// The FFmpeg-backed ATRAC decoder: its refusals, the float-to-16-bit step on
// hand-made frames, and real ATRAC3 silent frames (there is no encoder for more).

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/audio/atrac_decoder.h"
#include "kit/audio/ffmpeg_library.h"
#include "tests/support/riff_wave_writer.h"

namespace {

using halvard::audio::AtracCodec;
using halvard::audio::AtracDecoder;
using halvard::audio::FloatFrame;
using halvard::audio::float_frame_to_pcm16;

// Each refused call has one wrong argument: 3 or 0 channels with a usable block size, then a block
// align of 0 with otherwise good ATRAC3 arguments. The decoder must stay closed after them, and
// decode() on it returns 0 samples instead of failing.
TEST(AtracDecoder, RefusesChannelCountsAndBlockAlignBeforeOpeningAnything) {
    AtracDecoder decoder;
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3plus, 3, 0x230, {}));
    EXPECT_FALSE(decoder.is_open());
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3plus, 0, 0x230, {}));
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3, 2, 0, test_support::atrac3_extra));
    EXPECT_FALSE(decoder.is_open());
    int16_t out[4096] = {};
    EXPECT_EQ(decoder.decode(std::vector<uint8_t>(0x230, 1), out), 0u) << "a closed decoder decodes nothing";
}

TEST(AtracDecoder, FloatSamplesRoundToNearestEvenAndClamp) {
    struct Case {
        float in;
        int16_t out;
    };
    // Samples are scaled by 32768, then rounded and clamped: 1.0 would be 32768 and is held at
    // 32767, while -1.0 fits exactly. Ties go to the even neighbour, so 1.5 and 2.5 both become 2,
    // and -2.5 becomes -2. NaN has no order to clamp by and has to come out as 0.
    const Case cases[] = {{1.0f, 32767},        {-1.0f, -32768},       {0.5f, 16384},  {-0.5f, -16384},
                          {2.0f, 32767},        {-3.0f, -32768},       {0.0f, 0},      {1.5f / 32768, 2},
                          {2.5f / 32768, 2},    {-2.5f / 32768, -2},   {NAN, 0},       {0.75f / 32768, 1}};
    for (const Case& c : cases) {
        const float* planes[1] = {&c.in};
        FloatFrame frame{planes, 1, true, 1};
        // Filled with 7, which no case expects, so a side that isn't written fails the comparison.
        int16_t out[2] = {7, 7};
        ASSERT_EQ(float_frame_to_pcm16(frame, 1024, out), 1u);
        EXPECT_EQ(out[0], c.out) << "input " << c.in;
        EXPECT_EQ(out[1], c.out) << "mono goes to both sides";
    }
}

TEST(AtracDecoder, PlanarAndInterleavedFramesGiveLeftAndRightAndDropFurtherChannels) {
    const std::vector<float> left = {0.5f, -0.5f, 0.25f};
    const std::vector<float> right = {-1.0f, 1.0f, 0.0f};
    const float* planes[2] = {left.data(), right.data()};
    int16_t out[6] = {};
    // Output is interleaved left then right: 0.5 and -1.0 give the first pair, 16384 and -32768.
    ASSERT_EQ(float_frame_to_pcm16(FloatFrame{planes, 2, true, 3}, 1024, out), 3u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{16384, -32768, -16384, 32767, 8192, 0}));

    // Three interleaved channels: the third is dropped.
    const std::vector<float> mixed = {0.5f, -0.5f, 0.9f, 0.25f, -0.25f, 0.9f};
    // An interleaved frame has a single plane, and each step advances by the channel count: the
    // pairs come from indices 0 and 1, then 3 and 4. A 0.9 in the output would mean the stride is
    // wrong.
    const float* one[1] = {mixed.data()};
    int16_t out2[4] = {};
    ASSERT_EQ(float_frame_to_pcm16(FloatFrame{one, 3, false, 2}, 1024, out2), 2u);
    EXPECT_EQ(std::vector<int16_t>(out2, out2 + 4), (std::vector<int16_t>{16384, -16384, 8192, -8192}));

    // No more than the codec's frame, however long FFmpeg's frame is.
    std::vector<float> long_plane(3000, 0.5f);
    const float* mono[1] = {long_plane.data()};
    std::vector<int16_t> wide(2 * 3000, 0);
    // The limit counts samples per channel, so 2048 of them fill 4096 values. Index 4096 is the
    // first beyond it and would hold 16384 if the limit were ignored.
    EXPECT_EQ(float_frame_to_pcm16(FloatFrame{mono, 1, true, 3000}, 2048, wide.data()), 2048u);
    EXPECT_EQ(wide[2 * 2048], 0) << "nothing written past the limit";
}

TEST(AtracDecoder, SilentAtrac3FramesDecodeToZerosInStereoAndMono) {
    for (uint32_t channels : {2u, 1u}) {
        AtracDecoder decoder;
        // 192 bytes per channel: 384 for stereo and 192 for mono. The silent frame is built to the
        // same size, and both kinds decode to 1024 stereo pairs.
        const uint32_t align = 192 * channels;
        ASSERT_TRUE(decoder.open(AtracCodec::atrac3, channels, align, test_support::atrac3_extra)) << channels;
        EXPECT_TRUE(decoder.is_open());
        EXPECT_EQ(decoder.codec(), AtracCodec::atrac3);
        std::vector<int16_t> out(2 * 1024, 123);
        const std::vector<uint8_t> frame = test_support::atrac3_silent_frame(align, channels);
        for (int i = 0; i < 3; ++i) {
            // Refilled before every decode so that the zeros checked below must have been written
            // by this call, not left by the last one.
            std::fill(out.begin(), out.end(), int16_t{123});
            ASSERT_EQ(decoder.decode(frame, out.data()), 1024u) << "channels " << channels << " frame " << i;
            for (size_t s = 0; s < 1024; ++s) {
                EXPECT_EQ(out[2 * s], out[2 * s + 1]);
                EXPECT_EQ(out[2 * s], 0);
            }
        }
        // A reset drops decoding state but keeps the stream open, so the next frame needs no new
        // open().
        decoder.reset();
        EXPECT_EQ(decoder.decode(frame, out.data()), 1024u) << "decodes again after a reset";
        EXPECT_EQ(decoder.decode({}, out.data()), 0u) << "an empty span";
        EXPECT_EQ(decoder.decode(std::vector<uint8_t>(align, 0), out.data()), 0u) << "an all-zero frame is refused";
        EXPECT_TRUE(decoder.is_open()) << "a refused frame leaves the decoder open";
    }
}

TEST(AtracDecoder, Atrac3plusOpensAndRefusesAnInvalidFrame) {
    AtracDecoder decoder;
    ASSERT_TRUE(decoder.open(AtracCodec::atrac3plus, 2, 0x230, {}));
    EXPECT_EQ(decoder.codec(), AtracCodec::atrac3plus);
    std::vector<int16_t> out(2 * 2048, 0);
    // The frame has the right length but invalid contents, so the refusal comes from decoding it.
    // As with ATRAC3, that costs one frame and not the open stream.
    EXPECT_EQ(decoder.decode(std::vector<uint8_t>(0x230, 0xFF), out.data()), 0u);
    EXPECT_TRUE(decoder.is_open());
    // Opening again closes the first stream; a refusal leaves it closed.
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3plus, 3, 0x230, {}));
    EXPECT_FALSE(decoder.is_open());
}

TEST(AtracDecoder, IsAvailableUnlessATestSaysOtherwise) {
    EXPECT_TRUE(AtracDecoder::available());
    AtracDecoder::set_available_for_tests(false);
    EXPECT_FALSE(AtracDecoder::available());
    // nullopt removes the override and brings back the real answer. The override is static, so
    // leaving it at false would reach later tests in the same process.
    AtracDecoder::set_available_for_tests(std::nullopt);
    EXPECT_TRUE(AtracDecoder::available());
}

TEST(FfmpegLibrary, LoadsOnceWithEveryCallBound) {
    const halvard::audio::FfmpegCalls* av = halvard::audio::ffmpeg();
    ASSERT_NE(av, nullptr);
    // The second call must return the same table, so callers can keep the pointer.
    EXPECT_EQ(halvard::audio::ffmpeg(), av);
    // The functions have different signatures; casting them to const void* lets one loop check
    // them all. A call added to FfmpegCalls has to be added here too, or a missing binding goes
    // unnoticed.
    const void* const calls[] = {
        reinterpret_cast<const void*>(av->avcodec_find_decoder), reinterpret_cast<const void*>(av->avcodec_alloc_context3),
        reinterpret_cast<const void*>(av->avcodec_free_context), reinterpret_cast<const void*>(av->avcodec_open2),
        reinterpret_cast<const void*>(av->avcodec_send_packet), reinterpret_cast<const void*>(av->avcodec_receive_frame),
        reinterpret_cast<const void*>(av->avcodec_flush_buffers), reinterpret_cast<const void*>(av->av_packet_alloc),
        reinterpret_cast<const void*>(av->av_packet_free), reinterpret_cast<const void*>(av->av_packet_unref),
        reinterpret_cast<const void*>(av->av_new_packet), reinterpret_cast<const void*>(av->av_frame_alloc),
        reinterpret_cast<const void*>(av->av_frame_free), reinterpret_cast<const void*>(av->av_frame_unref),
        reinterpret_cast<const void*>(av->av_mallocz), reinterpret_cast<const void*>(av->av_channel_layout_default)};
    for (const void* call : calls)
        EXPECT_NE(call, nullptr);
    EXPECT_NE(av->avcodec_find_decoder(AV_CODEC_ID_H264), nullptr) << "movies need the H.264 decoder";
}

}  // namespace
