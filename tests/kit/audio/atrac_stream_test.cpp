// Streamed tracks: the write window, adds, the remaining frames, the reset
// record and restarts, and a game's refill loop over a long track.

#include <gmock/gmock.h>

#include <cstdlib>

#include "atrac_fixture.h"
#include "kit/audio/atrac_stream.h"
#include "runtime/error.h"

namespace atrac_test {
namespace {

// Plays a streamed track through the sceAtrac calls as a game does and checks the module's
// bookkeeping along the way. A test puts a file's first bytes in a guest buffer, then decodes,
// which frees ring space, and refills, which asks for the window, copies those file bytes in and
// adds them. The marked tracks carry the frame number in the left channel and the sample's place
// within the frame in the right, so a wrong frame shows in the PCM itself. Frames here are 0x230
// bytes and 2048 samples, and play position 0 is sample 368 of frame 0.
class AtracStream : public AtracTest {
protected:
    // The whole file lies at source_at; the game's buffer of buffer_size at file_at
    // holds its first read_size bytes, set halfway.
    uint32_t set_streamed(const std::vector<uint8_t>& file, uint32_t read_size, uint32_t buffer_size) {
        // refill() takes its bytes from this copy, so it can be used only after this method has
        // run.
        source = file;
        put(source_at, file);
        put(file_at, std::span<const uint8_t>(file.data(), std::min<size_t>(read_size, file.size())));
        return atrac("sceAtracSetHalfwayBufferAndGetID", {file_at, read_size, buffer_size});
    }
    audio_window window(uint32_t id) {
        // The three results go past the eight words (0x20 bytes) that a reset record takes at
        // words_at.
        EXPECT_EQ(atrac("sceAtracGetStreamDataInfo", {id, words_at + 0x40, words_at + 0x44, words_at + 0x48}), 0u);
        return {word_at(words_at + 0x40), word_at(words_at + 0x44), word_at(words_at + 0x48)};
    }
    // What a game does with the window: read those file bytes into the buffer and add them.
    uint32_t refill(uint32_t id, uint32_t limit = 0xFFFFFFFF) {
        const audio_window w = window(id);
        const uint32_t n = std::min(w.bytes, limit);
        if (n == 0)
            return 0;
        // The bytes must be in guest memory before the add, because the add copies them out of the
        // buffer.
        memory().copy_in(w.pointer, std::span<const uint8_t>(source.data() + w.offset, n));
        EXPECT_EQ(atrac("sceAtracAddStreamData", {id, n}), 0u);
        return n;
    }
    int32_t remain(uint32_t id) {
        atrac("sceAtracGetRemainFrame", {id, words_at + 0x4C});
        // Signed, because the count becomes -1 once the file's last bytes have been added.
        return static_cast<int32_t>(word_at(words_at + 0x4C));
    }
    std::vector<uint8_t> source;
};

TEST_F(AtracStream, ABufferWithoutRoomForAFrameOffersNothing) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    // After the header the buffer has 0x22F bytes, one short of a frame, so the ring has no slot
    // at all. The window then stays at the buffer's start with no bytes, while its offset still
    // tells where the loaded part of the file ends.
    const uint32_t id = set_streamed(file, start + 0x22F, start + 0x22F);
    ASSERT_EQ(id, 0u);
    const audio_window w = window(id);
    EXPECT_EQ(w.pointer, file_at);
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_EQ(w.offset, start + 0x22F);
}

TEST_F(AtracStream, AFullRingOffersNothingUntilDecodingEntersTheNextFrame) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    const uint32_t id = set_streamed(file, start + 4 * 0x230, start + 4 * 0x230);
    ASSERT_EQ(id, 0u);
    EXPECT_TRUE(context(id).streamed);
    EXPECT_EQ(window(id).bytes, 0u) << "lead 4 frames in a ring of 4";
    EXPECT_EQ(remain(id), 4);
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 1}), 0x80630001u);

    const Decoded d = decode(id);  // 1680 samples: the position enters frame 1
    ASSERT_EQ(d.count, 1680u);
    EXPECT_EQ(d.remain, 3);
    // The slot that frame 0 held is free now, so the file's fifth frame goes to the ring's start,
    // right after the header.
    const audio_window w = window(id);
    EXPECT_EQ(w.pointer, file_at + start);
    EXPECT_EQ(w.bytes, 0x230u);
    EXPECT_EQ(w.offset, start + 4 * 0x230);
}

TEST_F(AtracStream, AnAddAboveTheWindowChangesNothing) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    const uint32_t id = set_streamed(file, start + 2 * 0x230, start + 4 * 0x230);
    const audio_window w = window(id);
    ASSERT_EQ(w.bytes, 2u * 0x230);
    const halvard::audio::AtracContext& c = context(id);
    // c refers to the live context, so the values are copied here, the whole stream_copy included;
    // otherwise the later comparison would be of the context with itself.
    const auto before = std::make_tuple(c.received, c.write_position, c.write_passes, c.stream_base, c.stream_copy);
    testing::internal::CaptureStderr();
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, w.bytes + 1}), 0x80630001u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::make_tuple(c.received, c.write_position, c.write_passes, c.stream_base, c.stream_copy), before);
}

TEST_F(AtracStream, TheFinalBytesWithoutLoopsLeaveTheWriteSideAtTheEnd) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    const uint32_t id = set_streamed(file, start + 8 * 0x230, start + 8 * 0x230);
    EXPECT_EQ(remain(id), 8);
    // The three calls give 1680 + 2 × 2048 = 5776 samples, and 5776 + 368 = 6144 is the start of
    // frame 3. Three slots are free by then, but only frames 8 and 9 are left in the file, so the
    // window stops at two.
    for (int i = 0; i < 3; ++i)
        decode(id);  // position enters frame 3
    EXPECT_EQ(refill(id), 2u * 0x230) << "the file's last two frames";
    EXPECT_EQ(context(id).write_position, file.size());
    EXPECT_EQ(remain(id), -1);
    EXPECT_EQ(window(id).bytes, 0u);
    // Starts with the 5776 samples decoded above; the seven frames left add 7 × 2048 = 14336,
    // which makes 20112.
    uint32_t total = 1680 + 2 * 2048;
    for (;;) {
        const Decoded d = decode(id);
        if (d.result != 0)
            break;
        // pcm[2] is the left sample of the second pair and holds the frame number. Zero can stand
        // for silence only because decoding is already past frame 0.
        EXPECT_NE(d.pcm[2], 0) << "no frame is silent";
        total += d.count;
    }
    EXPECT_EQ(total, 20112u);
}

TEST_F(AtracStream, ALoopingTrackRefilledPastItsEndGoesBackWithoutGrowingTheCopy) {
    TrackSpec spec;
    spec.fact_total = 20112;
    spec.loop = std::make_pair(4000u, 9999u);  // frames 2..5
    const std::vector<uint8_t> file = marked_track(spec);
    const uint32_t start = data_offset_of(file);
    const uint32_t id = set_streamed(file, start + 6 * 0x230, start + 6 * 0x230);
    ASSERT_EQ(atrac("sceAtracSetLoopNum", {id, 0xFFFFFFFF}), 0u);
    // (4000 + 368) / 2048 is 2 in whole numbers, so the loop starts in frame 2 and the write side
    // returns to that frame's first byte, not to the exact sample.
    const uint32_t loop_offset = start + 0x230 * ((4000 + 368) / 2048);
    EXPECT_EQ(halvard::audio::loop_start_offset(context(id)), loop_offset);
    // Each decode frees one slot, so the four refills add frames 6, 7, 8 and 9. The last one
    // reaches the file's end, which sends the write side back to the loop and makes the first
    // write pass.
    for (int i = 0; i < 4; ++i) {
        decode(id);
        refill(id);
    }
    EXPECT_EQ(context(id).received, file.size()) << "the whole file was added";
    EXPECT_EQ(context(id).write_passes, 1u);
    EXPECT_GE(context(id).write_position, loop_offset);
    EXPECT_LT(context(id).write_position, file.size());
    const size_t copy = context(id).stream_copy.size();
    const uint32_t base = context(id).stream_base;
    // The loop starts in frame 2, so two frames before it is frame 0, the start of the data.
    EXPECT_EQ(base, loop_offset - 2 * 0x230) << "the loop region and two frames before it stay";
    // The game adds the loop region again: nothing more is copied.
    for (int i = 0; i < 12; ++i) {
        const Decoded d = decode(id);
        ASSERT_EQ(d.result, 0u);
        refill(id);
        EXPECT_EQ(context(id).stream_copy.size(), copy);
        EXPECT_EQ(context(id).stream_base, base);
    }
    EXPECT_GT(context(id).write_passes, 1u);
    EXPECT_GT(context(id).read_passes, 0u);
}

TEST_F(AtracStream, ResetRecordsAndRestarts) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    const uint32_t size = static_cast<uint32_t>(file.size());
    const uint32_t ring = 4 * 0x230;
    // The 0x100 bytes beyond the four frames are too few for another one, so the ring keeps four
    // slots and the records below never count them.
    const uint32_t id = set_streamed(file, start + ring, start + ring + 0x100);
    EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, 0}), 0x80630001u);
    struct Case {
        uint32_t sample;
        std::array<uint32_t, 8> words;
    };
    const auto frame_at = [&](uint32_t k) { return start + k * 0x230; };
    // A frame's slot is its number modulo 4, and the byte count runs to the ring's end or the
    // file's end, whichever comes first. Frame 5 lies in slot 1 with three slots to the ring's
    // end; frame 8 lies in slot 0, but only frames 8 and 9 are left, so it gets two. The last
    // sample is 20111 + 368 = 20479, still in frame 9.
    const std::vector<Case> cases = {
        {0, {file_at + start, ring, 0x230, frame_at(0), file_at, 0, 0, 0}},
        {1680, {file_at + start + 0x230, 3 * 0x230, 0x230, frame_at(1), file_at, 0, 0, 0}},
        {2048 * 5 - 368, {file_at + start + 0x230, 3 * 0x230, 0x230, frame_at(5), file_at, 0, 0, 0}},
        {2048 * 8 - 368, {file_at + start, 2 * 0x230, 0x230, frame_at(8), file_at, 0, 0, 0}},
        {20111, {file_at + start + 0x230, 0x230, 0x230, frame_at(9), file_at, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, c.sample, words_at}), 0u);
        std::array<uint32_t, 8> got{};
        for (uint32_t i = 0; i < 8; ++i)
            got[i] = word(i);
        EXPECT_EQ(got, c.words) << "sample " << c.sample;
    }

    // A restart at frame 5 with the game claiming more bytes than the ring holds
    // after the record's pointer: only the record's count is taken.
    ASSERT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 2048 * 5 - 368, words_at}), 0u);
    const uint32_t pointer = word(0), bytes = word(1);
    // The game reads from the file before it calls the reset, since the reset takes these bytes
    // into the stream copy at once.
    memory().copy_in(pointer, std::span<const uint8_t>(file.data() + frame_at(5), bytes));
    ASSERT_EQ(atrac("sceAtracResetPlayPosition", {id, 2048 * 5 - 368, 0x100000}), 0u);
    const halvard::audio::AtracContext& c = context(id);
    EXPECT_EQ(c.stream_base, frame_at(5));
    EXPECT_EQ(c.stream_copy.size(), bytes);
    // Three frames from frame 5 on, so received ends where frame 8 starts.
    EXPECT_EQ(c.received, frame_at(5) + bytes);
    EXPECT_EQ(c.write_position, c.received);
    EXPECT_LE(c.received, size);
    EXPECT_EQ(c.position, 2048 * 5 - 368);
    // Both logs are emptied so that what follows counts only the decode after the restart.
    log->frames.clear();
    log->resets_before.clear();
    const Decoded d = decode(id);
    ASSERT_EQ(d.result, 0u);
    EXPECT_EQ(log->frames, std::vector<int>{5}) << "the pre-roll frames are not in the restarted copy";
    EXPECT_EQ(d.pcm[0], 5);
    EXPECT_EQ(log->resets_before.size(), 1u) << "the decoder restarts";
    // The restart's bytes run to the ring's end, so the next window starts at the ring's start.
    const audio_window w = window(id);
    EXPECT_EQ(w.offset, frame_at(8));
    EXPECT_EQ(w.pointer, file_at + start);
}

TEST_F(AtracStream, AGuestRangeOutsideMemoryFailsBeforeTheCopyGrows) {
    // A buffer reaching past the end of RAM: set data reads the first 4 KiB only.
    const std::vector<uint8_t> file = marked_track({});
    // The 0x1000 bytes loaded here end exactly at 0x0A000000, the end of RAM, while the buffer of
    // 0x4000 claims 0x3000 bytes more. The window after the loaded part is therefore outside
    // memory.
    const uint32_t buffer = 0x09FFF000;
    put(buffer, std::span<const uint8_t>(file.data(), 0x1000));
    const uint32_t id = atrac("sceAtracSetHalfwayBufferAndGetID", {buffer, 0x1000, 0x4000});
    ASSERT_EQ(id, 0u);
    for (int i = 0; i < 3; ++i)
        decode(id);
    const size_t before = context(id).stream_copy.size();
    const audio_window w = window(id);
    ASSERT_GT(w.bytes, 0u);
    ASSERT_GE(uint64_t{w.pointer} + w.bytes, 0x0A000000u);
    EXPECT_THROW(atrac("sceAtracAddStreamData", {id, w.bytes}), corvane::Error);
    // The add has to read the guest range before it changes the stream copy; growing the copy
    // first would leave it longer after the throw.
    EXPECT_EQ(context(id).stream_copy.size(), before);
}

// A game's loop over a 200-frame track and an 8-frame ring: window, read, add, decode.
TEST_F(AtracStream, AGameLoopPlaysEveryFrameRightFromAnEightFrameRing) {
    for (const bool looping : {false, true}) {
        // Drops the contexts of the previous round, so that both rounds get ID 0.
        halvard::reset_atrac_for_tests();
        TrackSpec spec;
        spec.frames = 200;
        spec.fact_total = 200 * 2048 - 368;
        if (looping)
            spec.loop = std::make_pair(100000u, 300000u);
        const std::vector<uint8_t> file = marked_track(spec);
        const uint32_t start = data_offset_of(file);
        const uint32_t ba = 0x230;
        const uint32_t id = set_streamed(file, start + 8 * ba, start + 8 * ba);
        ASSERT_EQ(id, 0u) << looping;
        if (looping) {
            ASSERT_EQ(atrac("sceAtracSetLoopNum", {id, 2}), 0u);
        }
        const halvard::audio::AtracContext& c = context(id);
        // The loop starts in frame (100000 + 368) / 2048 = 49, so the copy may keep everything
        // from frame 47 to the file's end. Without a loop nothing has to stay for a later pass.
        const uint64_t loop_region = looping ? file.size() - (halvard::audio::loop_start_offset(c) - 2 * ba) : 0;
        int64_t expected = 0;
        uint64_t total = 0;
        int loops_left = looping ? 2 : 0;
        uint32_t refills = 0;
        for (int call = 0; call < 2000; ++call) {
            if (refill(id) != 0)
                ++refills;
            const Decoded d = decode(id);
            if (d.result == 0x80630024)
                break;
            ASSERT_EQ(d.result, 0u);
            for (uint32_t i = 0; i < d.count; ++i) {
                // Play position plus the 368 skipped samples gives the place in the decoded
                // stream: position 1680 is sample 2048, so left is 1 and right is 0.
                const int64_t sample = expected + i + 368;
                ASSERT_EQ(d.pcm[2 * i], static_cast<int16_t>(sample / 2048)) << looping << " call " << call;
                ASSERT_EQ(d.pcm[2 * i + 1], static_cast<int16_t>(sample % 2048)) << looping << " call " << call;
            }
            total += d.count;
            expected += d.count;
            // The loop's end is inclusive, so 300001 is the first position past it. Testing for
            // equality works because a decode call stops at the loop's end instead of running
            // across it.
            if (looping && loops_left > 0 && expected == 300001) {
                expected = 100000;
                --loops_left;
            }
            // The bytes added beyond the frame being played. The std::min keeps the unsigned
            // subtraction from wrapping when that frame lies past what was received.
            const uint64_t ahead = c.received - std::min<uint64_t>(c.received, c.frame_offset(c.frame_of(c.position)));
            // At most the loop region, two frames before the current one and the bytes ahead may
            // be held, so the copy cannot grow with the track's length.
            ASSERT_LE(c.stream_copy.size(), loop_region + 2 * ba + ahead) << looping << " call " << call;
            ASSERT_LE(uint64_t{c.stream_base} + c.stream_copy.size(), file.size());
        }
        // 409232 samples straight through; two more passes of 200001 samples make 809234 with the
        // loop.
        EXPECT_EQ(total, 200u * 2048 - 368 + (looping ? 2 * 200001u : 0)) << looping;
        EXPECT_GT(refills, 50u);
        EXPECT_EQ(std::count(log->frames.begin(), log->frames.end(), -1), 0) << "no frame was missing";
    }
}

// Runs in its own process (the underrun line is logged once per process).
TEST_F(AtracStream, AnUnsuppliedFrameIsSilentAndLoggedOnce) {
    if (std::getenv("ATRAC_TEST_UNDERRUN") == nullptr)
        GTEST_SKIP() << "runs in its own CTest entry";
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t start = data_offset_of(file);
    const uint32_t id = set_streamed(file, start + 2 * 0x230, start + 4 * 0x230);
    testing::internal::CaptureStderr();
    decode(id);
    decode(id);
    const Decoded silent = decode(id);  // frame 2 was never added
    // Frame 3 was not added either, so this is a second underrun, and the exact match on stderr
    // below shows that it prints no second line.
    const Decoded again = decode(id);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(silent.result, 0u);
    EXPECT_EQ(silent.count, 2048u);
    EXPECT_EQ(std::count(silent.pcm.begin(), silent.pcm.end(), 0), 2 * 2048);
    EXPECT_EQ(again.result, 0u);
    EXPECT_EQ(err,
              "[atrac] a streamed track was decoded past the data the game had added; that frame is silent\n");
}

}  // namespace
}  // namespace atrac_test
