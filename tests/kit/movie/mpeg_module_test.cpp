// sceMpeg, sceJpegCsc, scePsmf and scePsmfPlayer over a fresh runtime.

#include <gtest/gtest.h>

#include "kit/audio/atrac_decoder.h"
#include "runtime/error.h"
#include "kit/movie/avc_decoder.h"
#include "kit/movie/picture_convert.h"
#include "kit/movie/psmf_demuxer.h"
#include "movie_fixture.h"
#include "tools/make_test_movie/test_movie.h"

namespace movie_test {
namespace {

constexpr uint32_t handle_at = 0x08900000;
constexpr uint32_t data_at = 0x08910000;
// The tests read and write the ring's words directly: +0 capacity in packs, +4 read index, +8
// write index, +12 packs held, +32 end of the packet area, +40 the owning handle.
constexpr uint32_t ring_at = 0x08A00000;
constexpr uint32_t packets_at = 0x08A10000;
constexpr uint32_t au_at = 0x08B00000;
// Scratch words for out-parameters; tests use different offsets to keep the results of one call
// apart from another's.
constexpr uint32_t words_at = 0x08B00100;
constexpr uint32_t vram = 0x04000000;

class Mpeg : public MovieModules {
protected:
    // 0x08801000 is the callback's address and 0x1234 the argument it must be given. No code lies
    // there: tests look at the registers and answer with callback_returns().
    void construct_ring(uint32_t packets) {
        EXPECT_EQ(mpeg("sceMpegRingbufferConstruct", {ring_at, packets, packets_at, 0, 0x08801000, 0x1234}), 0u);
    }
    void create() {
        ASSERT_EQ(mpeg("sceMpegCreate", {handle_at, data_at, 0x10000, ring_at, 512, 0, 0}), 0u);
    }
    // Copies n packs of the movie's stream into the ring as the callback would.
    void fill(const test_movie::Movie& movie, size_t& next_pack, uint32_t capacity) {
        // Works on the ring's words alone and stops when the ring is full or the file has no more
        // packs, so it may be called before each fetch.
        while (true) {
            const uint32_t held = memory().load32(ring_at + 12);
            if (held >= capacity || movie.stream_offset + next_pack * 2048 >= movie.file.size())
                return;
            const uint32_t index = memory().load32(ring_at + 8);
            put(packets_at + index * 2048,
                std::vector<uint8_t>(movie.file.begin() + static_cast<ptrdiff_t>(movie.stream_offset + next_pack * 2048),
                                     movie.file.begin() + static_cast<ptrdiff_t>(movie.stream_offset + (next_pack + 1) * 2048)));
            ++next_pack;
            // The write index wraps at the capacity while the held count does not, which is how a
            // full ring differs from an empty one when both indices are equal.
            memory().store32(ring_at + 8, (index + 1) % capacity);
            memory().store32(ring_at + 12, held + 1);
        }
    }
};

TEST_F(Mpeg, RingbufferPutWrapsThroughTwoCallbacks) {
    // Five packs need 10240 bytes; the other 520 are the ring's overhead.
    EXPECT_EQ(mpeg("sceMpegRingbufferQueryMemSize", {5}), 10760u);
    construct_ring(8);
    EXPECT_EQ(memory().load32(ring_at + 32), packets_at + 8 * 2048);
    // With the write index at 6 of 8, a put of 10 is first cut to the 8 free slots. It is then
    // split into 2 packs up to the end of the buffer and 6 from its start, as one callback can
    // only fill adjoining memory.
    memory().store32(ring_at + 8, 6);
    mpeg("sceMpegRingbufferPut", {ring_at, 10, 0});
    EXPECT_EQ(cpu().pc, 0x08801000u);
    EXPECT_EQ(cpu().gpr[4], packets_at + 6 * 2048);
    EXPECT_EQ(cpu().gpr[5], 2u);
    EXPECT_EQ(cpu().gpr[6], 0x1234u);
    // The first callback's return starts the second at once, without another call from the guest.
    callback_returns(2);
    EXPECT_EQ(cpu().gpr[4], packets_at);
    EXPECT_EQ(cpu().gpr[5], 6u);
    callback_returns(6);
    // The answer is the sum 2 + 6. The write index has gone once round, (6 + 8) % 8 = 6, and the
    // ring is full.
    EXPECT_EQ(cpu().gpr[2], 8u);
    EXPECT_EQ(memory().load32(ring_at + 8), 6u);
    EXPECT_EQ(memory().load32(ring_at + 12), 8u);

    // A short callback ends the put; a failing one answers its error.
    construct_ring(8);
    mpeg("sceMpegRingbufferPut", {ring_at, 4, 0});
    callback_returns(3);
    EXPECT_EQ(cpu().gpr[2], 3u);
    EXPECT_EQ(memory().load32(ring_at + 8), 3u);
    mpeg("sceMpegRingbufferPut", {ring_at, 4, 0});
    callback_returns(0x80000001);
    EXPECT_EQ(cpu().gpr[2], 0x80000001u);
}

// The ring lives in guest memory, where the game can overwrite it. Nonsense values must neither
// loop for long nor divide by a zero capacity.
TEST_F(Mpeg, ScribbledRingWordsNeverRunAway) {
    struct Case {
        uint32_t capacity, read_index, held;
    };
    const Case cases[] = {{0, 0, 5}, {1, 7, 1}, {1, 0, 0xFFFFFFFF}, {4, 9, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        // Built again for each case, because the last one left its bad words in the ring.
        construct_ring(8);
        create();
        memory().store32(ring_at + 0, c.capacity);
        memory().store32(ring_at + 4, c.read_index);
        memory().store32(ring_at + 12, c.held);
        EXPECT_EQ(mpeg("sceMpegGetAvcAu", {handle_at, 0, au_at, 0}), 0x80618001u) << c.capacity;
        // Unsigned subtraction gives the number of packs the fetch consumed. For a capacity of 4
        // and 0xFFFFFFFF held it may be 4 at most, not billions.
        const uint32_t held_now = memory().load32(ring_at + 12);
        EXPECT_LE(c.held - held_now, c.capacity) << "at most a ring's worth a fetch";
        EXPECT_LT(mpeg("sceMpegRingbufferAvailableSize", {ring_at}), 0xFFFFFFFFu);
        mpeg("sceMpegRingbufferPut", {ring_at, 3, 0});
        // The put starts a callback only if it finds room; otherwise it answers 0 directly. A
        // callback that delivers 0 packs ends in the same answer.
        if (cpu().pc == 0x08801000u) {
            EXPECT_LE(cpu().gpr[5], c.capacity) << "the callback is asked for no more than fits";
            callback_returns(0);
        }
        EXPECT_EQ(cpu().gpr[2], 0u);
    }
    // A ring whose packets run past the end of RAM ends the run with the guest-memory error.
    construct_ring(8);
    create();
    memory().store32(ring_at + 0, 0xFFFFFFFF);
    memory().store32(ring_at + 12, 0xFFFFFFFF);
    EXPECT_THROW(mpeg("sceMpegGetAvcAu", {handle_at, 0, au_at, 0}), corvane::Error);
}

TEST_F(Mpeg, InstancesAndTheirBookkeeping) {
    EXPECT_FALSE(halvard::mpeg_active());
    // One byte less than the 0x10000 that create() passes is refused, and the failed call must not
    // leave an instance active.
    EXPECT_EQ(mpeg("sceMpegCreate", {handle_at, data_at, 0xFFFF, 0, 0, 0, 0}), 0x80610022u);
    EXPECT_FALSE(halvard::mpeg_active());
    construct_ring(8);
    create();
    EXPECT_TRUE(halvard::mpeg_active());
    EXPECT_EQ(memory().load32(handle_at), data_at + 48);
    EXPECT_EQ(memory().load32(ring_at + 40), handle_at);
    // The types run 7, 6, 5 while the answers rise by 16, so a stream's address follows the order
    // of registration and not its type.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(mpeg("sceMpegRegistStream", {handle_at, 7 - i, 0}), data_at + 256 + 16 * i);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {0x1000, 0, 0}), 0u);
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {0x1000, 0, au_at, 0}), 0x806101FEu);
    EXPECT_EQ(mpeg("sceMpegAvcDecode", {0x1000, au_at, 512, words_at, 0}), 0x806101FEu);
    // 480 * 272 * 3 / 2 = 195840 bytes of picture and 128 more.
    mpeg("sceMpegAvcQueryYCbCrSize", {handle_at, 0, 480, 272, words_at});
    EXPECT_EQ(memory().load32(words_at), 195968u);
    mpeg("sceMpegQueryAtracEsSize", {handle_at, words_at, words_at + 4});
    EXPECT_EQ(memory().load32(words_at), 2112u);
    EXPECT_EQ(memory().load32(words_at + 4), 8192u);
    std::vector<uint8_t> header(2048, 0);
    header[0] = 'P', header[1] = 'S', header[2] = 'M', header[3] = 'F';
    // The size field is big-endian, so a 4 in this byte means 1024, only half a pack. The call
    // must refuse it and also set the output to 0.
    header[14] = 0x04;  // size 0x400
    put(0x08C00000, header);
    EXPECT_EQ(mpeg("sceMpegQueryStreamSize", {0x08C00000, words_at + 8}), 0x806101FEu);
    EXPECT_EQ(memory().load32(words_at + 8), 0u);
    // Filled with a non-zero value and checked at the last byte, so silence that stops short of
    // 8192 bytes would show.
    std::vector<uint8_t> pcm_check(8192, 0x77);
    put(0x08C10000, pcm_check);
    EXPECT_EQ(mpeg("sceMpegAtracDecode", {handle_at, au_at, 0x08C10000, 0}), 0u);
    EXPECT_EQ(memory().load8(0x08C10000 + 8191), 0) << "no unit: silence";
    EXPECT_EQ(mpeg("sceMpegDelete", {handle_at}), 0u);
    EXPECT_FALSE(halvard::mpeg_active());
}

// Plays a whole movie through a ring much smaller than the file, and compares each picture with
// the same movie decoded directly by the demuxer and decoder.
TEST_F(Mpeg, AMoviePlaysFromTheRingIntoVram) {
    test_movie::MovieSpec spec;
    spec.frames = 10;
    spec.audio_frames = 8;
    const test_movie::Movie movie = test_movie::make_movie(spec);
    put(0x08C00000, std::vector<uint8_t>(movie.file.begin(), movie.file.begin() + 2048));
    construct_ring(4);
    create();
    // Besides answering the offset, this call tells the module how long the stream is. Without it
    // the last unit would not come out, as the next test shows.
    EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {handle_at, 0x08C00000, words_at}), 0u);
    EXPECT_EQ(memory().load32(words_at), 0x800u);

    // The reference: the same file decoded and converted in-process.
    halvard::movie::PsmfDemuxer d;
    halvard::movie::AvcDecoder decoder;
    decoder.open();
    std::vector<std::vector<uint8_t>> expected;
    // A second runtime, so the reference pictures never touch the memory the module writes to.
    corvane::Runtime scratch(0x2000000);
    auto keep = [&](const halvard::movie::Picture& p) {
        halvard::movie::write_picture_rgb(scratch.memory, 0x08800000, 512, 3, p);
        std::vector<uint8_t> bytes(512 * 272 * 4);
        scratch.memory.copy_out(0x08800000, std::span<uint8_t>(bytes));
        expected.push_back(bytes);
    };
    halvard::movie::Picture p;
    for (size_t at = movie.stream_offset; at < movie.file.size(); at += 2048) {
        d.push_pack(std::span<const uint8_t>(movie.file).subspan(at, 2048));
        while (auto u = d.pop_video())
            if (decoder.decode(u->bytes, p))
                keep(p);
    }
    d.end_of_stream();
    while (auto u = d.pop_video())
        if (decoder.decode(u->bytes, p))
            keep(p);
    ASSERT_EQ(expected.size(), 10u);

    // The decode call takes the address of a word that holds the destination, not the destination
    // itself.
    memory().store32(words_at + 16, vram);
    size_t next_pack = 0, pictures = 0, sounds = 0;
    // The limit only keeps a broken module from looping for ever; a good run ends at the no-data
    // answer below.
    for (int guard = 0; guard < 100; ++guard) {
        // Tops up the ring before each fetch, so a no-data answer means that the file has ended
        // and not that the ring ran dry.
        fill(movie, next_pack, 4);
        const uint32_t got = mpeg("sceMpegGetAvcAu", {handle_at, 0, au_at, words_at + 20});
        if (got == 0x80618001u)
            break;
        ASSERT_EQ(got, 0u);
        EXPECT_EQ(memory().load32(words_at + 20), 1u);
        ASSERT_EQ(mpeg("sceMpegAvcDecode", {handle_at, au_at, 512, words_at + 16, words_at + 24}), 0u);
        // The decode call reports here whether it wrote a picture. The destination is compared
        // only then, as it would otherwise still hold an earlier one.
        if (memory().load32(words_at + 24) == 1) {
            std::vector<uint8_t> shown(512 * 272 * 4);
            memory().copy_out(vram, std::span<uint8_t>(shown));
            ASSERT_LT(pictures, expected.size());
            // A row takes 512 * 4 = 2048 bytes, of which 480 * 4 = 1920 are visible; the padding
            // is not compared.
            for (uint32_t r = 0; r < 272; ++r)
                ASSERT_TRUE(std::equal(shown.begin() + r * 2048, shown.begin() + r * 2048 + 1920,
                                       expected[pictures].begin() + r * 2048))
                    << "picture " << pictures << " row " << r;
            ++pictures;
        }
        // Takes the sound units that have arrived so far. They share the ring with the pictures,
        // so they are fetched as the movie goes on.
        while (mpeg("sceMpegGetAtracAu", {handle_at, 0, au_at, 0}) == 0) {
            EXPECT_EQ(mpeg("sceMpegAtracDecode", {handle_at, au_at, 0x08C10000, 0}), 0u);
            ++sounds;
        }
    }
    EXPECT_EQ(pictures, 10u);
    EXPECT_EQ(sounds, 8u);
}

TEST_F(Mpeg, WithoutTheStreamSizeTheLastUnitStaysBehind) {
    test_movie::MovieSpec spec;
    spec.frames = 6;
    spec.audio_frames = 3;
    const test_movie::Movie movie = test_movie::make_movie(spec);
    construct_ring(4);
    create();  // no sceMpegQueryStreamOffset: the stream's size is unknown
    memory().store32(words_at + 16, 0x08D00000);
    size_t next_pack = 0, units = 0;
    for (int guard = 0; guard < 100; ++guard) {
        fill(movie, next_pack, 4);
        if (mpeg("sceMpegGetAvcAu", {handle_at, 0, au_at, 0}) != 0)
            break;
        ++units;
        mpeg("sceMpegAvcDecode", {handle_at, au_at, 512, words_at + 16, 0});
    }
    // A unit is known to be complete when the next one begins, or when the known stream size is
    // reached. Here only the first applies, so 5 of the 6 come out.
    EXPECT_EQ(units, 5u) << "the last unit has no delimiter after it";
    // The ring itself is empty, yet one slot counts as taken until the waiting sound units are
    // fetched; after that all 4 are free.
    EXPECT_EQ(memory().load32(ring_at + 12), 0u);
    EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {ring_at}), 3u) << "audio units wait: one packet counts as held";
    while (mpeg("sceMpegGetAtracAu", {handle_at, 0, au_at, 0}) == 0)
        mpeg("sceMpegAtracDecode", {handle_at, au_at, 0x08C10000, 0});
    EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {ring_at}), 4u);
}

TEST_F(Mpeg, WithoutADecoderTheMovieIsSkipped) {
    halvard::movie::AvcDecoder::set_available_for_tests(false);
    // Registration decides which functions are bound, so SetUp has to run again while the decoder
    // is marked as unavailable. The override is lifted straight after, to keep it out of other
    // tests.
    SetUp();
    halvard::movie::AvcDecoder::set_available_for_tests(std::nullopt);
    EXPECT_FALSE(bound("sceMpeg", "sceMpegCreate"));
    EXPECT_FALSE(bound("scePsmfPlayer", "scePsmfPlayerCreate"));
    // Three calls are made but the expected text has one line, so the notice must be printed only
    // once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {handle_at, 0, au_at, 0}), 0x80618001u);
    EXPECT_EQ(mpeg("sceMpegAvcDecode", {handle_at, 0, 0, 0}), 0x80618001u);
    EXPECT_EQ(mpeg("sceMpegInit"), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[mpeg] built without FFmpeg; reporting the stream as finished\n");
}

TEST_F(Mpeg, CscOfAStoredPictureAndJpegCsc) {
    // No ring is constructed here, as colour conversion of a stored picture does not use one.
    create();
    halvard::movie::Picture p;
    p.width = 480, p.height = 272;
    // Luma 240 lies above the limited-range white of 235 and chroma 128 is neutral, so each pixel
    // must clamp to full white.
    p.y.assign(130560, 240), p.cb.assign(32640, 128), p.cr.assign(32640, 128);
    halvard::movie::PictureStore& store = halvard::movie::mpeg_state_for_tests();
    // The picture goes through the module's own store, so sceMpegAvcCsc and sceJpegCsc can later
    // find it by its guest address.
    halvard::movie::write_picture_ycbcr(memory(), store, 0x08C00000, p);
    std::vector<uint32_t> range = {0, 0, 480, 272};
    memory().copy_in(words_at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(range.data()), 16));
    testing::internal::CaptureStderr();
    EXPECT_EQ(mpeg("sceMpegAvcCsc", {handle_at, 0x08C00000, words_at, 512, 0x08E00000}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Looks at the last pixel of the first row, so a conversion narrower than 480 would fail.
    EXPECT_EQ(memory().load32(0x08E00000 + 479 * 4), 0xFFFFFFFFu);
    range = {0, 0, 240, 136};
    memory().copy_in(words_at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(range.data()), 16));
    // The capture spans two equal calls while the expected text has one line, so the notice must
    // not repeat.
    testing::internal::CaptureStderr();
    mpeg("sceMpegAvcCsc", {handle_at, 0x08C00000, words_at, 512, 0x08E00000});
    mpeg("sceMpegAvcCsc", {handle_at, 0x08C00000, words_at, 512, 0x08E00000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mpeg] sceMpegAvcCsc converts part of a picture: x=0 y=0 240x136 (UNVERIFIED: converting all of it)\n");
    // A known word in the destination shows whether the refused call wrote anything. The size
    // argument has the width in its upper half and the height in its lower, and 479 is one less
    // than that width.
    memory().store32(0x08F00000, 0x12345678);
    EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {0x08F00000, 0x08C00000, 480u << 16 | 272, 479, 0}), 0u);
    EXPECT_EQ(memory().load32(0x08F00000), 0x12345678u) << "a buffer narrower than the width converts nothing";
    EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {0x08F00000, 0x08C00000, 480u << 16 | 272, 480, 0}), 0u);
    EXPECT_EQ(memory().load32(0x08F00000), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace movie_test
