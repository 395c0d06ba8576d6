// The movie stream demultiplexer over hand-made packs and over tool-made movies.

#include <gtest/gtest.h>

#include "kit/movie/psmf_demuxer.h"
#include "movie_fixture.h"
#include "tools/make_test_movie/test_movie.h"

namespace movie_test {
namespace {

using halvard::movie::PsmfDemuxer;

// Feeds packs to the demultiplexer and pops finished video units and audio frames. A video unit
// runs from one delimiter, such as this one, to the next, so the last one stays pending until
// end_of_stream; an audio frame is finished once its full length has arrived. Time stamps belong
// to byte positions in the stream, and a unit with no stamp of its own counts on from the one
// before. The last test runs the same path over a whole generated movie.
const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PsmfDemuxer, UnitsAreCutAtDelimitersAndStampedFromTheirPackets) {
    PsmfDemuxer d;
    const std::vector<uint8_t> first = cat({aud, {0, 0, 1, 0x65, 1, 2, 3}});
    const std::vector<uint8_t> second = cat({aud, {0, 0, 1, 0x41, 9}});
    ASSERT_TRUE(d.push_pack(pack({packet(0xE0, cat({first, second}), 9000)})));
    auto unit = d.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, first) << "the four-byte start code starts at its first zero";
    EXPECT_EQ(unit->pts, 9000);
    EXPECT_EQ(unit->dts, 9000) << "a packet without DTS stamps DTS with its PTS";
    EXPECT_FALSE(d.video_ready()) << "the second unit waits for its end";
    d.end_of_stream();
    unit = d.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, second);
    // The packet's stamp went to the first unit, so this one is a frame later: 9000 + 3003, where
    // 3003 ticks of a 90 kHz clock are one picture at 29.97 Hz.
    EXPECT_EQ(unit->pts, 12003);
    EXPECT_EQ(unit->dts, 12003);

    d.reset();
    EXPECT_FALSE(d.video_ready());
    EXPECT_FALSE(d.audio_ready());
    // The second delimiter is here just to end the first unit, so no end_of_stream is needed.
    d.push_pack(pack({packet(0xE0, cat({aud, aud}))}));
    unit = d.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->pts, -1) << "after a reset an unstamped unit has no time";
}

TEST(PsmfDemuxer, ThreeByteStartCodesAndStartCodesSplitBetweenPacks) {
    PsmfDemuxer d;
    // The two zeros at the end may begin a start code, so the unit before them cannot be closed
    // until the next pack brings the 1.
    d.push_pack(pack({packet(0xE0, {7, 7, 0, 0, 1, 0x09, 0x10, 5, 0, 0}, 0)}));
    EXPECT_FALSE(d.video_ready());
    d.push_pack(pack({packet(0xE0, {0x01, 0x09, 0x20}, 30000, 27000)}));
    auto unit = d.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, (std::vector<uint8_t>{0, 0, 1, 0x09, 0x10, 5})) << "bytes before the first start are dropped";
    d.end_of_stream();
    unit = d.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, (std::vector<uint8_t>{0, 0, 0x01, 0x09, 0x20}));
    // The unit starts at the zeros in the first packet, before the position stamped 30000, so it
    // gets 0 + 3003 instead.
    EXPECT_EQ(unit->pts, 3003) << "the stamp at the split's second half lies after the unit's start";
}

TEST(PsmfDemuxer, AudioFramesWaitForTheirLengthAndLoseTheirHeaders) {
    PsmfDemuxer d;
    std::vector<uint8_t> frame = {0x0F, 0xD0, 0x00, 0x2C, 0, 0, 0, 0};
    for (int i = 0; i < 0x168; ++i)
        frame.push_back(static_cast<uint8_t>(i));
    const std::vector<uint8_t> head(frame.begin(), frame.begin() + 0x100);
    const std::vector<uint8_t> rest(frame.begin() + 0x100, frame.end());
    // The payload is a four-byte prefix whose first byte is the sub-stream number, two stray bytes
    // that must be skipped, and the first 0x100 of the frame's 0x170 bytes.
    d.push_pack(pack({packet(0xBD, cat({{0, 0xFF, 0, 0}, {0x33, 0x44}, head}), 5000)}));
    EXPECT_FALSE(d.audio_ready());
    // This packet has no stamp; the frame keeps the 5000 of the packet it began in.
    d.push_pack(pack({packet(0xBD, cat({{0, 0, 0, 0}, rest}))}));
    auto unit = d.pop_audio();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes.size(), 0x168u);
    EXPECT_EQ(unit->bytes, std::vector<uint8_t>(frame.begin() + 8, frame.end()));
    EXPECT_EQ(unit->pts, 5000);
    // The length counts the eight header bytes that the popped unit has lost: 8 + 0x168.
    EXPECT_EQ(d.last_audio_frame_length(), 0x170u);
    EXPECT_EQ(d.last_audio_channels(), 0u);

    // Sub-stream 1 adds nothing; neither does a pack that is no pack.
    d.push_pack(pack({packet(0xBD, cat({{1, 0, 0, 0}, frame}))}));
    std::vector<uint8_t> not_pack = pack({packet(0xE0, aud)});
    // Byte 3 is the last of the pack's start code. With it changed the pack is refused before its
    // video packet is buffered, so pending_video stays empty.
    not_pack[3] = 0xBB;
    EXPECT_FALSE(d.push_pack(not_pack));
    EXPECT_FALSE(d.audio_ready());
    EXPECT_TRUE(d.pending_audio().empty());
    EXPECT_TRUE(d.pending_video().empty());
}

TEST(PsmfDemuxer, AStreamWithoutDelimitersHoldsAtMostTheLimit) {
    PsmfDemuxer d;
    d.push_pack(pack({packet(0xE0, cat({aud, {1, 2}}), 100)}));
    // The filler has no zero bytes and so no start code: 4,400,000 bytes arrive without ending the
    // open unit, and the buffer has to drop from its front.
    const std::vector<uint8_t> filler(2000, 0x55);
    for (int i = 0; i < 2200; ++i)
        d.push_pack(pack({packet(0xE0, filler, 200 + i)}));
    EXPECT_LE(d.pending_video().size(), PsmfDemuxer::video_hold_limit);
    EXPECT_GT(d.pending_video().size(), PsmfDemuxer::video_hold_limit - 2000);
    // Stamps and the scan position are offsets into the buffer, so they must move back whenever
    // bytes are dropped from the front.
    for (const auto& s : d.pending_video_stamps())
        EXPECT_LE(s.offset, d.pending_video().size());
    EXPECT_LE(d.video_scan_offset(), d.pending_video().size());
    EXPECT_TRUE(d.pending_unit_starts().empty()) << "the dropped bytes took the old start with them";
}

TEST(PsmfDemuxer, AToolMovieSplitsIntoExactlyItsUnitsStampsAndAudioFrames) {
    test_movie::MovieSpec spec;
    spec.frames = 12;
    spec.audio_frames = 9;
    const test_movie::Movie movie = test_movie::make_movie(spec);
    PsmfDemuxer d;
    std::vector<halvard::movie::AccessUnit> video, audio;
    // The stream is cut into packs of 2048 bytes, and the file has to end on a pack boundary for
    // subspan to stay in range. Popping until empty after each pack matters because one pack may
    // finish several units.
    for (size_t at = movie.stream_offset; at < movie.file.size(); at += 2048) {
        ASSERT_TRUE(d.push_pack(std::span<const uint8_t>(movie.file).subspan(at, 2048)));
        while (auto u = d.pop_video())
            video.push_back(*u);
        while (auto u = d.pop_audio())
            audio.push_back(*u);
    }
    d.end_of_stream();
    while (auto u = d.pop_video())
        video.push_back(*u);
    ASSERT_EQ(video.size(), movie.video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].bytes, movie.video[i].bytes) << "unit " << i;
        EXPECT_EQ(video[i].pts, movie.video[i].pts) << "unit " << i;
    }
    ASSERT_EQ(audio.size(), movie.audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].bytes, movie.audio[i].bytes) << "frame " << i;
        EXPECT_EQ(audio[i].pts, movie.audio[i].pts) << "frame " << i;
    }
    EXPECT_EQ(d.last_audio_channels(), 2u);
}

}  // namespace
}  // namespace movie_test
