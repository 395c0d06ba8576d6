// scePsmf over parsed headers and scePsmfPlayer over tool movies read through a
// test reader, with the kernel's virtual time set by the test.

#include <gtest/gtest.h>

#include <cstring>

#include "kit/movie/psmf_header.h"
#include "movie_fixture.h"
#include "tools/make_test_movie/test_movie.h"

namespace movie_test {
namespace {

// Covers three layers: the header parser on raw bytes, the scePsmf queries on a header in guest
// memory, and the player from creation to the end of a movie. Arguments go through guest memory at
// the fixed addresses below, and 0x0A000000, the end of RAM, serves to make bad pointers. Player
// tests fill the file first, then create, set and start, and after that repeat audio, video and
// update calls. Pictures are chosen by a clock that follows the audio handed out or, with no audio
// stream, the kernel's time.
constexpr uint32_t record_at = 0x08900000;
constexpr uint32_t file_at = 0x08910000;
constexpr uint32_t handle_at = 0x08920000;
constexpr uint32_t data_at = 0x08920100;
constexpr uint32_t path_at = 0x08920200;
// Start parameters: the word at +4 has to be 0, and the one at +16 is the play mode.
constexpr uint32_t start_at = 0x08920300;
// Video request: row width in pixels at +0, destination at +4, and the picture's time stamp
// written back at +8.
constexpr uint32_t video_at = 0x08920400;
constexpr uint32_t info_at = 0x08920500;
constexpr uint32_t audio_at = 0x08930000;
constexpr uint32_t picture_at = 0x08A00000;

// Builds a 2048-byte header whose stream table starts at 0x82 with 16 bytes an entry. Each array
// gives an entry's bytes 0, 1, 12 and 13; the rest stay 0.
std::vector<uint8_t> header_with(std::initializer_list<std::array<uint8_t, 4>> streams) {
    std::vector<uint8_t> h(2048, 0);
    std::memcpy(h.data(), "PSMF0015", 8);
    // Numbers in the header are big-endian, so 0x08 in byte 10 makes the word at 8 a stream offset
    // of 0x800.
    h[10] = 0x08;
    h[0x80] = 0;
    h[0x81] = static_cast<uint8_t>(streams.size());
    size_t i = 0;
    for (const auto& s : streams) {
        h[0x82 + 16 * i] = s[0];
        h[0x82 + 16 * i + 1] = s[1];
        // For video, bytes 12 and 13 are width and height in units of 16 pixels: 30 and 17 mean
        // 480 × 272.
        h[0x82 + 16 * i + 12] = s[2];
        h[0x82 + 16 * i + 13] = s[3];
        ++i;
    }
    return h;
}

TEST(PsmfHeader, ParsesEntriesAndRefusesShortTables) {
    std::vector<uint8_t> h = header_with({{0xE0, 0, 30, 17}, {0xBD, 0x00, 2, 2}, {0xBD, 0x10, 0, 0}, {0xBD, 0x21, 0, 0}});
    h[0x5A + 1] = 1;  // end time with only bit 32 set
    auto parsed = halvard::movie::parse_psmf_header(h);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stream_offset, 0x800u);
    // The four characters "0015" read as a little-endian word.
    EXPECT_EQ(parsed->version, 0x35313030u);
    EXPECT_EQ(parsed->end_time, 1ull << 32);
    // An id of 0xE0 gives type 0. Under 0xBD the high half of the second byte picks the type and
    // the low half the channel, so 0x21 is type 3, channel 1.
    const int types[] = {0, 1, 2, 3}, channels[] = {0, 0, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(parsed->streams[i].type(), types[i]);
        EXPECT_EQ(parsed->streams[i].channel(), channels[i]);
    }
    // The count fills bytes 0x80 and 0x81, so 129 bytes end in the middle of it. The next two
    // lines test the table's end: four entries need 130 + 64 = 194 bytes.
    EXPECT_FALSE(halvard::movie::parse_psmf_header(std::span<const uint8_t>(h).first(129)));
    EXPECT_FALSE(halvard::movie::parse_psmf_header(std::span<const uint8_t>(h).first(130 + 16 * 4 - 1)));
    EXPECT_TRUE(halvard::movie::parse_psmf_header(std::span<const uint8_t>(h).first(130 + 16 * 4)));
    h[0x80] = 0, h[0x81] = 120;
    EXPECT_FALSE(halvard::movie::parse_psmf_header(h)) << "above (2048 - 130) / 16 entries";
    h[0] = 'X';
    EXPECT_FALSE(halvard::movie::parse_psmf_header(h));
}

class Psmf : public MovieModules {};

TEST_F(Psmf, QueriesAnswerFromTheHeader) {
    put(file_at, header_with({{0xE0, 0, 30, 17}, {0xBD, 0x00, 2, 2}, {0xBD, 0x01, 1, 2}}));
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {record_at}), 0x80615001u);
    EXPECT_EQ(psmf("scePsmfSetPsmf", {record_at, 0x0A000000 - 100}), 0x80615501u);
    ASSERT_EQ(psmf("scePsmfSetPsmf", {record_at, file_at}), 0u);
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {record_at}), 3u);
    EXPECT_EQ(psmf("scePsmfGetNumberOfSpecificStreams", {record_at, 1}), 2u);
    // Setting the header selects no stream. Queries on the current stream fail until a specify
    // call succeeds, and the index 3 below is one past the last.
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamType", {record_at, info_at, 0}), 0x80615025u);
    EXPECT_EQ(psmf("scePsmfSpecifyStream", {record_at, 3}), 0x80615025u);
    ASSERT_EQ(psmf("scePsmfSpecifyStream", {record_at, 0}), 0u);
    EXPECT_EQ(psmf("scePsmfGetVideoInfo", {record_at, info_at}), 0u);
    EXPECT_EQ(memory().load32(info_at), 480u);
    EXPECT_EQ(memory().load32(info_at + 4), 272u);
    EXPECT_EQ(psmf("scePsmfGetAudioInfo", {record_at, info_at}), 0x80615100u);
    testing::internal::CaptureStderr();
    // Type 1, number 1 is the second stream of that type, at index 2 of the table.
    EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamTypeNumber", {record_at, 1, 1}), 0u);
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {record_at}), 2u);
    psmf("scePsmfGetStreamSize", {record_at, info_at});
    // The second call is there to show that the note is printed once per function, not once per
    // call.
    psmf("scePsmfGetStreamSize", {record_at, info_at});
    EXPECT_EQ(psmf("scePsmfGetVideoInfo", {record_at, info_at}), 0x80615100u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[psmf] scePsmfSpecifyStreamWithStreamTypeNumber (UNVERIFIED: no game traced yet)\n"
              "[psmf] scePsmfGetCurrentStreamNumber (UNVERIFIED: no game traced yet)\n"
              "[psmf] scePsmfGetStreamSize (UNVERIFIED: no game traced yet)\n");
}

// Serves the player's file reads from the vector file instead of a disc. The reader looks at file
// and fail_from when it is called, so a test can fill or change them after SetUp. It answers with
// the byte count, 0 at the end of the file, or a negative number for an error.
class Player : public MovieModules {
protected:
    void SetUp() override {
        MovieModules::SetUp();
        halvard::set_psmfplayer_file_reader_for_tests(
            [this](const std::string& path, uint64_t offset, uint8_t* data, size_t length) -> int64_t {
                // As a signed 32-bit number, 0x80020001 is -0x7FFDFFFF.
                if (path != "disc0:/MOVIE.PMF")
                    return -0x7FFDFFFF;
                // Just the read's first byte is compared, so a read that begins before fail_from
                // succeeds even if it runs past it.
                if (fail_from != 0 && offset >= fail_from)
                    return -5;
                // This must come before the subtraction below, which would wrap for an offset past
                // the end.
                if (offset >= file.size())
                    return 0;
                const size_t n = std::min<size_t>(length, file.size() - offset);
                std::memcpy(data, file.data() + offset, n);
                return static_cast<int64_t>(n);
            });
        const char path[] = "disc0:/MOVIE.PMF";
        // sizeof counts the terminating zero, which the guest string needs.
        put(path_at, std::vector<uint8_t>(path, path + sizeof path));
    }
    void create_and_set() {
        // The smallest buffer size the player accepts; CreationAndFileChecks shows one byte less
        // being refused.
        memory().store32(data_at + 4, 0x285800);
        ASSERT_EQ(player("scePsmfPlayerCreate", {handle_at, data_at}), 0u);
        ASSERT_EQ(player("scePsmfPlayerSetPsmf", {handle_at, path_at}), 0u);
    }
    uint32_t start(uint32_t mode = 0) {
        memory().store32(start_at + 4, 0);
        memory().store32(start_at + 16, mode);
        return player("scePsmfPlayerStart", {handle_at, start_at, 0});
    }
    // One video call: the answer and the stamp written.
    std::pair<uint32_t, uint32_t> video(uint32_t width = 512, uint32_t destination = picture_at) {
        memory().store32(video_at, width);
        memory().store32(video_at + 4, destination);
        const uint32_t r = player("scePsmfPlayerGetVideoData", {handle_at, video_at});
        return {r, memory().load32(video_at + 8)};
    }

    std::vector<uint8_t> file;
    uint64_t fail_from = 0;
};

TEST_F(Player, CreationAndFileChecks) {
    memory().store32(data_at + 4, 0x2857FF);
    // A stale value, to show that a failed creation clears the handle.
    memory().store32(handle_at, 0x1234);
    EXPECT_EQ(player("scePsmfPlayerCreate", {handle_at, data_at}), 0x80616005u);
    EXPECT_EQ(memory().load32(handle_at), 0u);
    EXPECT_EQ(player("scePsmfPlayerCreate", {0x0A000000 - 2, data_at}), 0x800200D2u);
    memory().store32(data_at + 4, 0x285800);
    ASSERT_EQ(player("scePsmfPlayerCreate", {handle_at, data_at}), 0u);
    EXPECT_EQ(player("scePsmfPlayerGetCurrentStatus", {handle_at}), 1u);

    struct Case {
        const char* what;
        uint16_t count;
        uint8_t w, h;
        size_t length;
        uint32_t result;
    };
    // 143 bytes stop just before the first entry's height at 0x8F. The player takes up to 128
    // streams, although a table that long would not fit in 2048 bytes. The accepted case has to be
    // last, because a player that has a file refuses another.
    const Case cases[] = {{"short", 1, 30, 17, 143, 0x800200D2}, {"129 streams", 129, 30, 17, 2048, 0x800200D2},
                          {"128 streams", 128, 0, 255, 2048, 0}};
    for (const Case& c : cases) {
        file = header_with({{0xE0, 0, 0, 0}, {0xBD, 0, 2, 2}});
        file[0x80] = static_cast<uint8_t>(c.count >> 8);
        file[0x81] = static_cast<uint8_t>(c.count);
        file[0x8E] = c.w;
        file[0x8F] = c.h;
        file.resize(c.length);
        EXPECT_EQ(player("scePsmfPlayerSetPsmf", {handle_at, path_at}), c.result) << c.what;
    }
    // The last pointer leaves no room for a word before the end of RAM, yet the call succeeds and
    // fills in the others.
    EXPECT_EQ(player("scePsmfPlayerGetPsmfInfo", {handle_at, info_at, info_at + 20, 0x0A000000 - 2}), 0u);
    EXPECT_EQ(memory().load32(info_at + 4), 1u);
    EXPECT_EQ(memory().load32(info_at + 8), 1u) << "only the first two entries are streams";
    EXPECT_EQ(memory().load32(info_at + 20), 0u);
    EXPECT_EQ(player("scePsmfPlayerSetPsmf", {handle_at, path_at}), 0x80616001u) << "a file is already set";
    EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {handle_at, 1, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {handle_at, 1, 4}), 0x80616008u);
    EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {handle_at, 2, 0}), 0x80616006u);
    EXPECT_EQ(start(6), 0x80616008u);
    memory().store32(start_at + 4, 1);
    memory().store32(start_at + 16, 0);
    EXPECT_EQ(player("scePsmfPlayerStart", {handle_at, start_at, 0}), 0x80616006u);
    // Eight bytes before the end of RAM the mode word at +16 would lie outside, so the parameters
    // cannot be read.
    EXPECT_EQ(player("scePsmfPlayerStart", {handle_at, 0x0A000000 - 8, 0}), 0x800200D2u);
}

TEST_F(Player, PicturesFollowTheAudioClockAndTheMovieEnds) {
    test_movie::MovieSpec spec;
    spec.frames = 10;
    spec.audio_frames = 8;
    file = test_movie::make_movie(spec).file;
    create_and_set();
    ASSERT_EQ(start(), 0u);
    EXPECT_EQ(video(), std::make_pair(0u, 0u)) << "the first picture whatever the clock";
    EXPECT_EQ(memory().load8(picture_at + 3), 0xFFu);
    std::vector<uint32_t> stamps = {0};
    // Twenty rounds are a bound, not the expected number; the loop leaves when the status becomes
    // 0x200.
    for (int i = 0; i < 20; ++i) {
        player("scePsmfPlayerGetAudioData", {handle_at, audio_at});
        const auto [r, pts] = video();
        ASSERT_EQ(r, 0u);
        stamps.push_back(pts);
        ASSERT_EQ(player("scePsmfPlayerUpdate", {handle_at}), 0u);
        if (player("scePsmfPlayerGetCurrentStatus", {handle_at}) == 0x200)
            break;
    }
    // An audio frame moves the clock by about 4180 ticks (2048 samples at 44.1 kHz), more than the
    // 3003 of a picture, so some pictures are skipped. After three frames the clock is near 12539
    // and 12012 is shown, passing over 9009. Once the pictures run out, the last one repeats.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 3003, 6006, 12012, 15015, 18018, 24024, 27027, 27027, 27027}));
    EXPECT_EQ(player("scePsmfPlayerGetCurrentStatus", {handle_at}), 0x200u);
}

TEST_F(Player, VirtualTimeClockPauseLoopAndRowSpacing) {
    test_movie::MovieSpec spec;
    spec.frames = 10;
    spec.audio_frames = 0;
    file = test_movie::make_movie(spec).file;
    // With the count cut to 1 the player sees no audio stream, so the kernel's time drives the
    // clock and audio calls answer that there is no data.
    file[0x81] = 1;  // the video stream alone
    create_and_set();
    EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {handle_at, 0, 0}), 0u) << "loop on";
    ASSERT_EQ(start(), 0u);
    std::vector<uint8_t> before(8192, 0x11);
    put(audio_at, before);
    EXPECT_EQ(player("scePsmfPlayerGetAudioData", {handle_at, audio_at}), 0x8061600Cu);
    // Width 0 stands for 512 pixels, as the position of row 1 below shows.
    EXPECT_EQ(video(0).first, 0u);
    EXPECT_EQ(memory().load8(picture_at + 512 * 4 + 3), 0xFFu) << "row 1 at 512 pixels";
    halvard::kernel().now_us += 100100;  // three frames
    // 100100 µs at 90 kHz are 9009 ticks, or 3 × 3003.
    EXPECT_EQ(video(481).second, 9009u);
    EXPECT_EQ(memory().load32(picture_at + 480 * 4), memory().load32(picture_at)) << "481 writes rows 480 apart";
    halvard::kernel().now_us += 10000000;
    // Far past the end the last of ten pictures stays: 9 × 3003 = 27027. The update that follows
    // starts the movie over, where without looping the status would become 0x200.
    EXPECT_EQ(video().second, 27027u);
    EXPECT_EQ(player("scePsmfPlayerUpdate", {handle_at}), 0u);
    EXPECT_EQ(player("scePsmfPlayerGetCurrentStatus", {handle_at}), 4u) << "looping restarts";
    EXPECT_EQ(video().second, 0u);
    EXPECT_EQ(player("scePsmfPlayerChangePlayMode", {handle_at, 3, 0}), 0u);
    EXPECT_EQ(player("scePsmfPlayerGetAudioData", {handle_at, audio_at}), 0x8061600Cu);

    // Destinations near the end of RAM: writing stops at the first row outside.
    EXPECT_EQ(video(512, 0x0A000000 - 2048 * 2).first, 0u);
    EXPECT_EQ(video(0xFFFF, 0x0A000000 - 100).first, 0u);
}

TEST_F(Player, AStreamPlacedPastTheFileEndsAtOnce) {
    struct Case {
        const char* what;
        uint32_t offset, size;
    };
    // In the second case 0x800 + 0xFFFFF800 is exactly 2^32, so an end computed in 32 bits would
    // be 0.
    const Case cases[] = {{"offset past the file", 0x100000, 0x4000}, {"size past the file", 0x800, 0xFFFFF800}};
    for (const Case& c : cases) {
        // SetUp and TearDown are called by hand so that each case works on its own player.
        SetUp();
        test_movie::MovieSpec spec;
        spec.frames = 3;
        file = test_movie::make_movie(spec).file;
        for (int i = 0; i < 4; ++i) {
            // Offset and size are big-endian words at 8 and 12, so the highest byte goes first.
            file[8 + i] = static_cast<uint8_t>(c.offset >> (24 - 8 * i));
            file[12 + i] = static_cast<uint8_t>(c.size >> (24 - 8 * i));
        }
        create_and_set();
        ASSERT_EQ(start(), 0u);
        uint32_t shown = 0;
        for (int i = 0; i < 5; ++i) {
            halvard::kernel().now_us += 100000;
            shown += video().first == 0 ? 1 : 0;
            player("scePsmfPlayerGetAudioData", {handle_at, audio_at});
            player("scePsmfPlayerUpdate", {handle_at});
        }
        // With a good offset the three pictures are read up to the file's real end and the last
        // one repeats, so the five calls succeed. With the offset past the file there is nothing
        // to show.
        EXPECT_EQ(shown, c.offset == 0x800 ? 5u : 0u) << c.what;
        EXPECT_EQ(player("scePsmfPlayerGetCurrentStatus", {handle_at}), 0x200u) << c.what;
        TearDown();
    }
}

TEST_F(Player, ALargeMovieIsCutToTheFrameWidthAndStopsAtTheEndOfVram) {
    test_movie::MovieSpec spec;
    spec.frames = 1;
    spec.width = 720;
    spec.height = 480;
    file = test_movie::make_movie(spec).file;
    create_and_set();
    ASSERT_EQ(start(), 0u);
    const uint32_t vram_end = 0x04800000;  // the end of VRAM and its mirrors
    // The 16 bytes left over hold four pixels, enough to reveal a row that is begun and then cut
    // off.
    const uint32_t destination = vram_end - 10 * 2048 - 16;  // ten rows and a bit fit
    std::vector<uint8_t> marks(10 * 2048 + 16, 0x5A);
    put(destination, marks);
    EXPECT_EQ(video(512, destination).first, 0u);
    EXPECT_EQ(memory().load8(destination + 3), 0xFFu) << "row 0 written";
    // The last byte of a 2048-byte row is the alpha of pixel 511, so a 720-pixel row is cut to 512
    // and does not run into the next.
    EXPECT_EQ(memory().load8(destination + 9 * 2048 + 2047), 0xFFu) << "row 9 written, 512 pixels wide";
    EXPECT_EQ(memory().load8(destination + 10 * 2048), 0x5Au) << "row 10 does not fit and is not begun";
}

TEST_F(Player, AReadErrorEndsTheStream) {
    test_movie::MovieSpec spec;
    spec.frames = 30;
    spec.audio_frames = 4;
    file = test_movie::make_movie(spec).file;
    create_and_set();
    ASSERT_EQ(start(), 0u);
    // Set after the start, so the header has been read by then and the failure hits the stream
    // data.
    fail_from = 0x800;  // nothing of the stream can be read
    EXPECT_EQ(video().first, 0x8061600Cu);
    EXPECT_EQ(player("scePsmfPlayerGetAudioData", {handle_at, audio_at}), 0x8061600Cu);
    EXPECT_EQ(player("scePsmfPlayerUpdate", {handle_at}), 0u);
    // The update treats the failed read as the end of the movie, though none of its 30 pictures
    // was shown.
    EXPECT_EQ(player("scePsmfPlayerGetCurrentStatus", {handle_at}), 0x200u);
}

}  // namespace
}  // namespace movie_test
