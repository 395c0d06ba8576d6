// The RIFF WAVE walk of set data over hand-written headers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kit/audio/atrac_riff.h"
#include "tests/support/riff_wave_writer.h"

namespace {

using halvard::audio::AtracCodec;
using halvard::audio::AtracHeaderResult;
using halvard::audio::parse_atrac_header;
using test_support::RiffWaveWriter;

// Feeds headers built with RiffWaveWriter to parse_atrac_header and checks the error and note of
// refused files or the header fields of accepted ones. No runtime or decoder takes part, so the
// frame bytes are plain zeros and only their number matters. The parse helpers stand in for set
// data: they cut the copy down and pass the read and buffer sizes on separately, which lets a case
// claim sizes that its bytes do not have.
std::vector<uint8_t> frames(uint32_t count, uint32_t align) { return std::vector<uint8_t>(size_t{count} * align, 0); }

// Returned by value and still without a data chunk, so each caller can put its own chunks between
// fmt and data.
RiffWaveWriter plus_fmt() {
    RiffWaveWriter w;
    w.fmt(0xFFFE, 2, 0x230, std::vector<uint8_t>(34, 0));
    return w;
}

// The header as set data sees it: the first min(read size, 4096) bytes.
AtracHeaderResult parse(const std::vector<uint8_t>& file, uint32_t read, uint32_t buffer, bool halfway = false) {
    // The file's own size is part of the minimum so that the span stays inside the vector when a
    // case claims a larger read.
    const size_t n = std::min<size_t>({file.size(), read, 4096});
    return parse_atrac_header(std::span<const uint8_t>(file.data(), n), read, buffer, halfway);
}
// The usual case: the whole file is read into a buffer of exactly its size.
AtracHeaderResult parse(const std::vector<uint8_t>& file) {
    const auto size = static_cast<uint32_t>(file.size());
    return parse(file, size, size);
}

TEST(AtracRiff, Refusals) {
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        // A read of 0 stands for the whole file and is filled in, together with the buffer, by the
        // loop below.
        uint32_t read, buffer;
        uint32_t error;
        std::string note;
    };
    const std::vector<uint8_t> good = plus_fmt().data(frames(10, 0x230)).bytes();
    std::vector<uint8_t> not_riff = good;
    // One byte is spoiled in each copy, at offset 0 for RIFF and 8 for WAVE, so nothing else can
    // cause the refusal.
    not_riff[0] = 'X';
    std::vector<uint8_t> not_wave = good;
    not_wave[8] = 'X';
    const auto whole = [](const std::vector<uint8_t>& f) { return static_cast<uint32_t>(f.size()); };
    // Sizes are judged before contents: 11 bytes give 0x80630011, while 19 get as far as the
    // chunks and give 0x80630006. The delay 0xFFFFFFF0 plus the skip of 368 would wrap to 352 in
    // 32 bits and look playable, so the sum needs more room. The 64 MiB limit counts only for a
    // file that is larger than its buffer.
    std::vector<Case> cases = {
        {"read size past the buffer", good, 100, 99, 0x80630011, "read size past the buffer"},
        {"read size under 12", good, 11, 100, 0x80630011, "bad header"},
        {"no RIFF", not_riff, whole(good), whole(good), 0x80630006, "bad header"},
        {"no WAVE", not_wave, whole(good), whole(good), 0x80630006, "bad header"},
        {"read size under 20", good, 19, whole(good), 0x80630006, "bad header"},
        {"PCM format tag", RiffWaveWriter().fmt(0x0001, 2, 4).data(frames(4, 4)).bytes(), 0, 0, 0x80630004,
         "bad header"},
        {"three channels", RiffWaveWriter().fmt(0xFFFE, 3, 0x230).data(frames(4, 0x230)).bytes(), 0, 0, 0x80630008,
         "bad header"},
        {"block align 0", RiffWaveWriter().fmt(0xFFFE, 2, 0).data(frames(4, 0x230)).bytes(), 0, 0, 0x80630008,
         "bad header"},
        {"no fmt", RiffWaveWriter().data(frames(4, 0x230)).bytes(), 0, 0, 0x80630006, "bad header"},
        {"no data", plus_fmt().bytes(), 0, 0, 0x80630006, "bad header"},
        {"a chunk past the copied bytes", plus_fmt().chunk_header("LIST", 0xFFFFFFFF).data(frames(4, 0x230)).bytes(), 0,
         0, 0x80630011, "bad header"},
        {"no samples (fact total 0)", plus_fmt().fact(0, 0).data(frames(4, 0x230)).bytes(), 0, 0, 0x80630006,
         "bad header"},
        {"less data than the skip", plus_fmt().data(frames(0, 0x230)).bytes(), 0, 0, 0x80630006, "bad header"},
        {"a delay that cannot be skipped", plus_fmt().fact(100, 0xFFFFFFF0).data(frames(4, 0x230)).bytes(), 0, 0,
         0x80630006, "bad header"},
        {"data past the first 4096 bytes", plus_fmt().chunk("JUNK", std::vector<uint8_t>(5000, 1)).data(frames(4, 0x230)).bytes(),
         0, 0, 0x80630011, "bad header"},
        {"streamed above 64 MiB", plus_fmt().data(frames(4, 0x230)).riff_size(64u << 20).bytes(), 0, 0, 0x80630011,
         "file too large to stream"},
    };
    for (Case& c : cases) {
        // The sizes depend on the finished file, which the table cannot name while building it;
        // this is why the cases are not const.
        if (c.read == 0)
            c.read = c.buffer = whole(c.file);
        const AtracHeaderResult r = parse(c.file, c.read, c.buffer);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.note, c.note) << c.what;
    }
}

TEST(AtracRiff, Atrac3plusWithoutFactPlaysEveryFrameLessTheSkip) {
    const std::vector<uint8_t> file = plus_fmt().data(frames(10, 0x230)).bytes();
    const AtracHeaderResult r = parse(file);
    ASSERT_EQ(r.error, 0u) << r.note;
    EXPECT_EQ(r.header.codec, AtracCodec::atrac3plus);
    EXPECT_EQ(r.header.channels, 2u);
    EXPECT_EQ(r.header.block_align, 0x230u);
    // The fmt chunk carries 34 further bytes, but for ATRAC3plus they are not passed on as codec
    // bytes.
    EXPECT_TRUE(r.header.extra_data.empty());
    EXPECT_EQ(r.header.file_size, file.size());
    // The data chunk is the last one, so its contents begin 5600 bytes before the end of the file.
    EXPECT_EQ(r.header.data_offset, file.size() - 10 * 0x230);
    EXPECT_EQ(r.header.data_size, 10u * 0x230);
    EXPECT_EQ(r.header.skip, 368u);
    // 10 * 2048 - 368 = 20112 samples, and the field holds the last sample's index, not the count.
    EXPECT_EQ(r.header.end_sample, 20111);
    EXPECT_EQ(r.header.loop_start, -1);
    EXPECT_EQ(r.header.loop_end, -1);
    EXPECT_FALSE(r.header.streamed);
}

TEST(AtracRiff, FactSmplAndOddChunks) {
    struct Case {
        std::string what;
        std::function<void(RiffWaveWriter&)> chunks;  // between fmt and data
        int32_t end_sample, loop_start, loop_end;
        uint32_t skip;
    };
    // The delay adds to the skip and is taken off the loop points: delay 100 gives skip 468 and
    // turns 1100..5099 into 1000..4999. With delay 10 the data yields 20480 - 378 = 20102 samples,
    // which replaces the larger fact total. A loop end past the track is capped, but a bad start
    // drops the whole loop. The 3-byte LIST checks that the padding byte after an odd chunk is
    // stepped over.
    const std::vector<Case> cases = {
        {"fact total caps the samples", [](RiffWaveWriter& w) { w.fact(5000); }, 4999, -1, -1, 368},
        {"fact above the data is ignored", [](RiffWaveWriter& w) { w.fact(999999, 10); }, 20101, -1, -1, 378},
        {"smpl loop less the delay", [](RiffWaveWriter& w) { w.fact(20000, 100).smpl(1100, 5099); }, 19999, 1000, 4999,
         468},
        {"loop end capped at the end sample", [](RiffWaveWriter& w) { w.fact(8000, 100).smpl(1100, 90000); }, 7999,
         1000, 7999, 468},
        {"loop starting below the delay", [](RiffWaveWriter& w) { w.fact(20000, 100).smpl(99, 5000); }, 19999, -1, -1,
         468},
        {"loop ending before it starts", [](RiffWaveWriter& w) { w.smpl(5000, 4000); }, 20111, -1, -1, 368},
        {"loop starting past the end", [](RiffWaveWriter& w) { w.fact(3000).smpl(3000, 4000); }, 2999, -1, -1, 368},
        {"smpl without loops", [](RiffWaveWriter& w) { w.smpl(10, 500, 0); }, 20111, -1, -1, 368},
        {"short smpl", [](RiffWaveWriter& w) { w.chunk("smpl", std::vector<uint8_t>(59, 1)); }, 20111, -1, -1, 368},
        {"odd and unknown chunks", [](RiffWaveWriter& w) { w.chunk("LIST", {1, 2, 3}).chunk("x y ", {}).fact(9000); },
         8999, -1, -1, 368},
        {"fact of 4 bytes has no delay", [](RiffWaveWriter& w) { w.chunk("fact", {0x10, 0x27, 0, 0}); }, 9999, -1, -1,
         368},
    };
    for (const Case& c : cases) {
        RiffWaveWriter w = plus_fmt();
        c.chunks(w);
        // The data chunk goes in last, after the case's own chunks, because the walk has to meet
        // them before it.
        const AtracHeaderResult r = parse(w.data(frames(10, 0x230)).bytes());
        ASSERT_EQ(r.error, 0u) << c.what << ": " << r.note;
        EXPECT_EQ(r.header.end_sample, c.end_sample) << c.what;
        EXPECT_EQ(r.header.loop_start, c.loop_start) << c.what;
        EXPECT_EQ(r.header.loop_end, c.loop_end) << c.what;
        EXPECT_EQ(r.header.skip, c.skip) << c.what;
    }
}

TEST(AtracRiff, Atrac3TakesItsCodecBytesFromALongFmt) {
    const std::vector<uint8_t> file = RiffWaveWriter().atrac3_fmt(2, 0x180).fact(40891, 0).data(frames(40, 0x180)).bytes();
    const AtracHeaderResult r = parse(file);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.header.codec, AtracCodec::atrac3);
    EXPECT_EQ(r.header.extra_data,
              std::vector<uint8_t>(test_support::atrac3_extra.begin(), test_support::atrac3_extra.end()));
    // ATRAC3 has its own skip of 69 and 1024 samples per frame: 40 * 1024 - 69 = 40891, exactly
    // the fact total.
    EXPECT_EQ(r.header.skip, 69u);
    EXPECT_EQ(r.header.end_sample, 40890);

    // A fmt chunk without the codec bytes is still accepted; they are simply left empty.
    const AtracHeaderResult short_fmt = parse(RiffWaveWriter().fmt(0x0270, 1, 0xC0).data(frames(4, 0xC0)).bytes());
    ASSERT_EQ(short_fmt.error, 0u);
    EXPECT_TRUE(short_fmt.header.extra_data.empty());
    EXPECT_EQ(short_fmt.header.end_sample, 4 * 1024 - 69 - 1);
}

TEST(AtracRiff, HostileSizesStayInRange) {
    // The data chunk's header is in the copy, its contents are not: 2^30 frames of one byte.
    const std::vector<uint8_t> huge = RiffWaveWriter().fmt(0xFFFE, 1, 1).chunk_header("data", 0x40000000).bytes();
    AtracHeaderResult r = parse(huge, static_cast<uint32_t>(huge.size()), 0xFFFFFFFF);
    ASSERT_EQ(r.error, 0u);
    // 2^30 frames of 2048 samples are 2^41, far beyond int32_t. The total is capped at 0x7FFFFFFF,
    // so the last index is one less and adding 1 to it still fits.
    EXPECT_EQ(r.header.end_sample, 0x7FFFFFFE) << "capped, not wrapped";
    const std::vector<uint8_t> with_fact =
        RiffWaveWriter().fmt(0xFFFE, 1, 1).fact(5000).chunk_header("data", 0x40000000).bytes();
    r = parse(with_fact, static_cast<uint32_t>(with_fact.size()), 0xFFFFFFFF);
    ASSERT_EQ(r.error, 0u);
    // The fact total is the smaller limit and wins over the capped data length.
    EXPECT_EQ(r.header.end_sample, 4999);

    // A RIFF size near 2^32 does not wrap the file size.
    const std::vector<uint8_t> big = plus_fmt().data(frames(4, 0x230)).riff_size(0xFFFFFFFC).bytes();
    r = parse(big, static_cast<uint32_t>(big.size()), 0xFFFFFFFF);
    ASSERT_EQ(r.error, 0u);
    // The RIFF size leaves out its 8-byte chunk header, and 0xFFFFFFFC + 8 would wrap to 4; the
    // file size is held at the largest 32-bit value instead.
    EXPECT_EQ(r.header.file_size, 0xFFFFFFFFu);
    // The claimed buffer is just as large, so the file counts as fitting, and the 64 MiB streaming
    // limit does not apply.
    EXPECT_FALSE(r.header.streamed);
}

TEST(AtracRiff, StreamedWhenTheBufferIsSmallerThanTheFileOrHalfway) {
    const std::vector<uint8_t> file = plus_fmt().data(frames(10, 0x230)).bytes();
    const auto size = static_cast<uint32_t>(file.size());
    EXPECT_FALSE(parse(file, size, size).header.streamed);
    // The buffer size decides, not how much has been read so far; one byte less in the next check
    // is enough to make the track streamed.
    EXPECT_FALSE(parse(file, 0x400, size).header.streamed) << "a short read into a buffer the file fits";
    EXPECT_TRUE(parse(file, 0x400, size - 1).header.streamed);
    // The halfway flag makes the track streamed even though the buffer could hold all of it.
    EXPECT_TRUE(parse(file, size, size, true).header.streamed);
    // The header fits in the first 0x400 bytes, so a partial read into a small buffer is accepted.
    EXPECT_EQ(parse(file, 0x400, 0x800).error, 0u);
}

}  // namespace
