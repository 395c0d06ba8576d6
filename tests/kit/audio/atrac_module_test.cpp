// The sceAtrac3plus functions over whole (not streamed) tracks, with the decoder double.

#include <gmock/gmock.h>

#include "atrac_fixture.h"

namespace atrac_test {
namespace {

using testing::ElementsAre;

// Calls the sceAtrac3plus functions by name through the runtime's handler lookup and compares the
// answered code, the words written to guest memory and the decoder double's log. A track usually
// enters through set_whole, whose id decode then uses to pull one chunk per call; the PCM itself
// tells which frame and index each sample came from. The context table and decoder factory are
// global state that the fixture resets around each test. Within a test, ids, guest words and log
// entries carry over from call to call, so the order of calls matters.
class AtracModule : public AtracTest {};

// Frame k of a double-decoded track gives left k and right the index in the frame.
void expect_named(const std::vector<int16_t>& pcm, uint32_t frame, uint32_t first_index, const std::string& what) {
    // The vector holds left/right pairs, so half its size is the sample count. An empty vector
    // passes without a single check, so result or count needs its own assertion where that
    // matters.
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        ASSERT_EQ(pcm[2 * i], static_cast<int16_t>(frame)) << what << " sample " << i;
        ASSERT_EQ(pcm[2 * i + 1], static_cast<int16_t>(first_index + i)) << what << " sample " << i;
    }
}

TEST_F(AtracModule, IdsAreTakenFirstFreeAndReleased) {
    // Six slots exist, ids 0 to 5, and each request takes the lowest free one; the seventh request
    // is the first to fail.
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), i);
    EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0x80630003u);
    EXPECT_EQ(set_whole(marked_track({})), 0x80630003u) << "no slot for set data either";
    EXPECT_EQ(atrac("sceAtracReleaseAtracID", {3}), 0u);
    // The second release finds slot 3 already empty and gets the "no context" code, not the "bad
    // id" one that ids outside the table get.
    EXPECT_EQ(atrac("sceAtracReleaseAtracID", {3}), 0x80630010u);
    // Slot 3 is the only free one, so the new track must land there: the lowest free slot is
    // reused rather than a running number.
    EXPECT_EQ(set_whole(marked_track({})), 3u);
    EXPECT_EQ(atrac("sceAtracReinit"), 0u);
}

TEST_F(AtracModule, GuestIdsOutsideTheTableOrWithoutData) {
    // Id 0 now exists without a track while id 1 stays empty, which gives the loop below both ways
    // of having no data.
    atrac("sceAtracGetAtracID", {0x1000});  // id 0: a context without data
    const char* data_functions[] = {"sceAtracDecodeData",    "sceAtracGetRemainFrame",   "sceAtracGetSoundSample",
                                    "sceAtracGetBitrate",    "sceAtracSetLoopNum",       "sceAtracGetLoopStatus",
                                    "sceAtracGetNextSample", "sceAtracGetStreamDataInfo", "sceAtracAddStreamData",
                                    "sceAtracGetNextDecodePosition", "sceAtracGetBufferInfoForResetting",
                                    "sceAtracResetPlayPosition", "sceAtracGetInternalErrorInfo",
                                    "sceAtracGetSecondBufferInfo"};
    for (const char* name : data_functions) {
        // The id is read as unsigned or range-checked on both sides: 0xFFFFFFFF (-1) and 6, the
        // first number past the table, get the same answer.
        for (uint32_t id : {0xFFFFFFFFu, 6u}) {
            // One argument list serves every function. The addresses are valid guest words, so a
            // refusal can only come from the id and not from a bad pointer.
            EXPECT_EQ(atrac(name, {id, words_at, words_at + 4, words_at + 8}), 0x80630005u) << name << " id " << id;
        }
        EXPECT_EQ(atrac(name, {0, words_at, words_at + 4, words_at + 8}), 0x80630010u) << name << " without data";
        EXPECT_EQ(atrac(name, {1, words_at, words_at + 4, words_at + 8}), 0x80630010u) << name << " empty slot";
    }
    EXPECT_EQ(atrac("sceAtracReleaseAtracID", {0xFFFFFFFF}), 0x80630005u);
    EXPECT_EQ(atrac("sceAtracSetData", {6, file_at, 100}), 0x80630005u);
    EXPECT_EQ(atrac("sceAtracSetData", {2, file_at, 100}), 0x80630010u);
    // The low-level calls need no track, only a context, so an existing id without data gets
    // further than it does above: id 6 is out of range, id 2 is empty, and id 0 fails only because
    // its decoder was not initialised.
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {6}), 0x80630005u);
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {2}), 0x80630010u);
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0}), 0x80630008u) << "not initialised";
}

TEST_F(AtracModule, SetDataRefusalsAndSetDataIntoAnId) {
    test_support::RiffWaveWriter pcm;
    pcm.fmt(0x0001, 2, 4).data(std::vector<uint8_t>(64, 0));
    // A well-formed WAVE file with another format tag is told apart from a malformed one by its
    // own code, 0x80630004.
    EXPECT_EQ(set_whole(pcm.bytes()), 0x80630004u);
    test_support::RiffWaveWriter three;
    three.fmt(0xFFFE, 3, 0x230).data(std::vector<uint8_t>(0x230 * 4, 0));
    EXPECT_EQ(set_whole(three.bytes()), 0x80630008u);
    // Eight bytes are too few for the 12-byte RIFF/WAVE start, so the size decides the answer
    // whatever the buffer still holds from the previous file.
    EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {file_at, 8}), 0x80630011u);

    // A decoder that refuses the stream.
    halvard::set_atrac_decoder_factory_for_tests([log = log] {
        struct Refusing : DecoderDouble {
            using DecoderDouble::DecoderDouble;
            // This override skips the log, so a refused open leaves no trace in opened_align; the
            // single entry expected at the end of the test depends on that.
            bool open(AtracCodec, uint32_t, uint32_t, std::span<const uint8_t>) override { return false; }
        };
        return std::make_unique<Refusing>(log);
    });
    EXPECT_EQ(set_whole(marked_track({})), 0x80630008u);
    // The factory is global, so the accepting double has to be put back before the next track is
    // set.
    halvard::set_atrac_decoder_factory_for_tests([log = log] { return std::make_unique<DecoderDouble>(log); });

    // sceAtracSetData replaces the id's context, codec type included.
    EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1001}), 0u);
    const std::vector<uint8_t> file = marked_track({});
    put(file_at, file);
    EXPECT_EQ(atrac("sceAtracSetData", {0, file_at, static_cast<uint32_t>(file.size())}), 0u);
    EXPECT_TRUE(context(0).in_use);
    // The id was made with type 0x1001 and the ATRAC3plus track turns it into 0x1000: the file's
    // format wins over the type asked for earlier.
    EXPECT_EQ(context(0).codec_type, 0x1000u);
    // Only the last set data opened the double. The three-channel file was turned down before a
    // decoder was opened, since DecoderDouble logs an open even when it answers false.
    EXPECT_EQ(log->opened_align, std::vector<uint32_t>{0x230});
}

TEST_F(AtracModule, WholeTrackPlaysEveryFrameOnceFromTheSkipToTheEnd) {
    const uint32_t id = set_whole(marked_track({}));
    ASSERT_EQ(id, 0u);
    EXPECT_EQ(atrac("sceAtracGetSoundSample", {id, words_at, words_at + 4, words_at + 8}), 0u);
    // 10 frames of 2048 samples less the 368 skipped ones leave 20112, so the last sample is
    // 20111. The two -1 words mean there is no loop.
    EXPECT_EQ(static_cast<int32_t>(word(0)), 20111);
    EXPECT_EQ(static_cast<int32_t>(word(1)), -1);
    EXPECT_EQ(static_cast<int32_t>(word(2)), -1);
    EXPECT_EQ(atrac("sceAtracGetNextSample", {id, words_at}), 0u);
    // The first chunk is short because the skip falls inside frame 0: 2048 - 368 = 1680. The call
    // announces this size before anything is decoded.
    EXPECT_EQ(word(0), 1680u);

    const Decoded first = decode(id);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.count, 1680u);
    EXPECT_EQ(first.end, 0u);
    EXPECT_EQ(first.remain, -1);
    EXPECT_THAT(log->frames, ElementsAre(0)) << "frame 0 alone, no pre-roll";
    EXPECT_TRUE(log->resets_before.empty());
    // The first returned sample is index 368 of frame 0, so the skipped samples are decoded but
    // not handed out.
    expect_named(first.pcm, 0, 368, "first decode");

    uint32_t total = first.count;
    for (uint32_t k = 1; k < 10; ++k) {
        const Decoded d = decode(id);
        ASSERT_EQ(d.result, 0u);
        ASSERT_EQ(d.count, 2048u);
        expect_named(d.pcm, k, 0, "frame " + std::to_string(k));
        total += d.count;
        // The end flag comes with the call that returns the last samples, not with the failing
        // call after it.
        EXPECT_EQ(d.end, k == 9 ? 1u : 0u);
    }
    // 1680 + 9 * 2048 = 20112, the full length with no sample lost or repeated.
    EXPECT_EQ(total, 20112u);
    EXPECT_EQ(log->frames.size(), 10u);
    EXPECT_EQ(atrac("sceAtracGetNextDecodePosition", {id, words_at}), 0x80630024u);
    EXPECT_EQ(atrac("sceAtracGetNextSample", {id, words_at}), 0u);
    EXPECT_EQ(word(0), 0u);

    const Decoded past = decode(id);
    EXPECT_EQ(past.result, 0x80630024u);
    // decode fills the output words with 0xEEEEEEEE beforehand, so a count of 0 and an end flag of
    // 1 prove that the failing call still writes them.
    EXPECT_EQ(past.count, 0u);
    EXPECT_EQ(past.end, 1u);
}

TEST_F(AtracModule, LoopCountsWrapThePositionAndStopAtTheEnd) {
    // 10 frames, loop 4000..9999 (no delay): samples 0..20111 with a 6000-sample loop.
    TrackSpec spec;
    spec.fact_total = 20112;
    spec.loop = std::make_pair(4000u, 9999u);
    struct Case {
        uint32_t loop_count;
        uint32_t expect_total;  // 0: loops for ever
    };
    // Each pass adds 6000 samples: 20112 + 6000 = 26112 and 20112 + 12000 = 32112. The last two
    // counts are negative as int32_t, which means looping without end, so the call limit has to
    // stop them.
    for (const Case c : {Case{0, 20112}, Case{1, 26112}, Case{2, 32112}, Case{0xFFFFFFFF, 0}, Case{0x80000000, 0}}) {
        // Frees the slot of the previous case, so every case starts at id 0 with a new context.
        halvard::reset_atrac_for_tests();
        const uint32_t id = set_whole(marked_track(spec));
        ASSERT_EQ(id, 0u);
        EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, c.loop_count}), 0u);
        EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, words_at, words_at + 4}), 0u);
        EXPECT_EQ(word(0), c.loop_count);
        // The status word is set only while passes remain; a loop in the file with a count of 0
        // reports 0.
        EXPECT_EQ(word(1), c.loop_count != 0 ? 1u : 0u);
        uint64_t total = 0;
        int32_t expected_position = 0;
        for (int call = 0; call < 400; ++call) {
            // Read before decoding, because the decode moves the position on.
            const int32_t at = context(id).position;
            const Decoded d = decode(id);
            if (d.result == 0x80630024)
                break;
            ASSERT_EQ(d.result, 0u);
            ASSERT_EQ(at, expected_position) << "call " << call;
            // Every sample is the file's sample at + i.
            for (uint32_t i = 0; i < d.count; ++i) {
                // Positions count from the first audible sample, so the 368 skipped ones are added
                // back. Position 4000 is file sample 4368: frame 2, index 272.
                const uint32_t file_sample = static_cast<uint32_t>(at) + i + 368;
                ASSERT_EQ(d.pcm[2 * i], static_cast<int16_t>(file_sample / 2048)) << "call " << call;
                ASSERT_EQ(d.pcm[2 * i + 1], static_cast<int16_t>(file_sample % 2048)) << "call " << call;
            }
            total += d.count;
            expected_position = at + static_cast<int32_t>(d.count);
            // Chunks otherwise end on frame boundaries at 2048k - 368, so an unlooped run goes
            // from 9872 to 11920 and passes over 10000. Landing on exactly 10000 means a call was
            // cut to 128 samples at the loop end, and the next must start at 4000.
            if (expected_position == 10000 && c.loop_count != 0 &&
                (static_cast<int32_t>(c.loop_count) < 0 || total < 20112 + 6000 * uint64_t{c.loop_count}))
                expected_position = 4000;
        }
        if (c.expect_total != 0) {
            EXPECT_EQ(total, c.expect_total) << "loop count " << c.loop_count;
        } else {
            // One pass of the loop takes four calls (1776 + 2048 + 2048 + 128 samples), about 1500
            // per call, so 400 calls come out well above this bound.
            EXPECT_GT(total, 400u * 1000) << "still looping";
            EXPECT_EQ(context(id).loop_count, static_cast<int32_t>(c.loop_count)) << "a negative count never drops";
        }
    }
}

TEST_F(AtracModule, LoopRefusalsAndStatus) {
    const uint32_t id = set_whole(marked_track({}));
    // The track has no smpl chunk, so there is nothing to repeat and a loop count is refused.
    EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 1}), 0x80630021u);
    // An output address of 0 does not make the call fail.
    EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, words_at, 0}), 0u);
    EXPECT_EQ(word(0), 0u);
}

TEST_F(AtracModule, BitratesSecondBufferAndErrorInfo) {
    uint32_t id = set_whole(marked_track({}));
    EXPECT_EQ(atrac("sceAtracGetBitrate", {id, words_at}), 0u);
    // At 44100 Hz, 0x230 bytes for every 2048 samples is about 96.5 kbit/s, and further down 0x180
    // bytes for every 1024 samples is 132.3; the answer is in whole kilobits.
    EXPECT_EQ(word(0), 96u);
    TrackSpec three;
    three.codec = AtracCodec::atrac3;
    three.block_align = 0x180;
    id = set_whole(marked_track(three));
    EXPECT_EQ(atrac("sceAtracGetBitrate", {id, words_at}), 0u);
    EXPECT_EQ(word(0), 132u);

    // Non-zero values go in first, so the zeros read back must have been written by the call, even
    // though it answers an error.
    memory().store32(words_at, 5);
    memory().store32(words_at + 4, 6);
    EXPECT_EQ(atrac("sceAtracGetSecondBufferInfo", {id, words_at, words_at + 4}), 0x80630022u);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(1), 0u);
    memory().store32(words_at, 5);
    EXPECT_EQ(atrac("sceAtracGetInternalErrorInfo", {id, words_at}), 0u);
    EXPECT_EQ(word(0), 0u);
}

TEST_F(AtracModule, ASeekDecodesTwoFramesOfPreRollFirst) {
    // A sample maps to frame (sample + 368) / 2048, and up to two frames before it are decoded
    // first. Sample 9879 gives frame 5, index 7, hence 3, 4, 5; sample 1680 opens frame 1, which
    // has only frame 0 before it.
    struct Case {
        int32_t sample;
        std::vector<int> frames;  // what the double sees after the seek's reset
    };
    // Frame k holds samples from 2048k - 368 on.
    const std::vector<Case> cases = {
        {0, {0}}, {1680, {0, 1}}, {2048 * 2 - 368, {0, 1, 2}}, {2048 * 5 - 368 + 7, {3, 4, 5}}, {20111, {7, 8, 9}}};
    for (const Case& c : cases) {
        halvard::reset_atrac_for_tests();
        const uint32_t id = set_whole(marked_track({}));
        for (int i = 0; i < 4; ++i)
            decode(id);  // frames 0..3: frame 3 held, frame 4 expected next
        // Cleared before the seek, so the log holds only what the seek and the next decode cause.
        log->frames.clear();
        log->resets_before.clear();
        EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, static_cast<uint32_t>(c.sample), 0}), 0u);
        const Decoded d = decode(id);
        ASSERT_EQ(d.result, 0u);
        EXPECT_EQ(log->frames, c.frames) << "sample " << c.sample;
        // A single entry of 0 means one reset, made before any frame was decoded. For sample 9879,
        // frame 3 is decoded again although it was the last one played.
        EXPECT_THAT(log->resets_before, ElementsAre(0)) << "sample " << c.sample;
        // The chunk starts in the middle of the frame: for sample 20111 the index is 20479 % 2048
        // = 2047, the last sample of frame 9.
        expect_named(d.pcm, static_cast<uint32_t>(c.frames.back()), (c.sample + 368) % 2048, "after the seek");
    }
}

TEST_F(AtracModule, ResetSamplesOutsideTheTrack) {
    const uint32_t id = set_whole(marked_track({}));
    // -1 lies just below the track and 20112 just past its last sample, 20111.
    for (uint32_t sample : {0xFFFFFFFFu, 20112u}) {
        EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, sample, 0}), 0x80630015u) << sample;
        EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, sample, words_at}), 0x80630015u) << sample;
    }
    // The sample is valid here, so the refusal is for the missing output address.
    EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, 0}), 0x80630001u);
}

TEST_F(AtracModule, WholeTracksAnswerTheStreamCallsPlainly) {
    const std::vector<uint8_t> file = marked_track({});
    const uint32_t id = set_whole(file);
    EXPECT_EQ(atrac("sceAtracGetStreamDataInfo", {id, words_at, words_at + 4, words_at + 8}), 0u);
    EXPECT_EQ(word(0), file_at);
    // With the whole file in the buffer there is no room to fill: zero writable bytes, and a file
    // offset already at the end.
    EXPECT_EQ(word(1), 0u);
    EXPECT_EQ(word(2), file.size());
    // Adding nothing is accepted, but any real amount exceeds the zero bytes on offer.
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 0}), 0u);
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 16}), 0x80630001u);
    EXPECT_EQ(atrac("sceAtracGetRemainFrame", {id, words_at}), 0u);
    EXPECT_EQ(static_cast<int32_t>(word(0)), -1);
    EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 5000, words_at}), 0u);
    const uint32_t size = static_cast<uint32_t>(file.size());
    // The answer is two groups of four words. Only the first carries the file size; the second
    // repeats the buffer address with zeros.
    EXPECT_EQ(std::vector<uint32_t>({word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7)}),
              std::vector<uint32_t>({file_at, 0, 0, size, file_at, 0, 0, 0}));
}

TEST_F(AtracModule, FramesPastTheBufferAreSilentWithoutError) {
    // The data chunk names ten frames; the file (and the game's buffer) ends after three.
    std::vector<uint8_t> file = marked_track({});
    const uint32_t size = data_offset_of(file) + 3 * 0x230;
    file.resize(size);
    // The RIFF size must shrink with the file, or the buffer would look smaller than the file and
    // the track would count as streamed. Two bytes are enough, since the sizes here stay below
    // 65536.
    file[4] = static_cast<uint8_t>(size - 8);
    file[5] = static_cast<uint8_t>((size - 8) >> 8);
    testing::internal::CaptureStderr();
    const uint32_t id = set_whole(file);
    ASSERT_EQ(id, 0u);
    EXPECT_FALSE(context(id).streamed);
    std::vector<uint32_t> silent_frames;
    for (uint32_t k = 0; k < 10; ++k) {
        const Decoded d = decode(id);
        ASSERT_EQ(d.result, 0u) << k;
        // These are the right values of the first two samples, consecutive indices in a decoded
        // frame (368 and 369, or 0 and 1), so both are 0 only in silence. The left value would not
        // do, as it is 0 throughout frame 0.
        if (d.pcm[1] == 0 && d.pcm[3] == 0)
            silent_frames.push_back(k);
    }
    EXPECT_EQ(silent_frames, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(log->frames, (std::vector<int>{0, 1, 2})) << "unavailable frames never reach the decoder";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a whole track logs no underrun";
}

TEST_F(AtracModule, LowLevelDecoding) {
    atrac("sceAtracGetAtracID", {0x1000});
    EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, 0x0FFFFFF8}), 0x80630008u) << "parameters outside memory";
    // The parameter block is three words; the second picks the output channels and the third gives
    // the frame size in bytes.
    memory().store32(words_at, 2);
    memory().store32(words_at + 4, 2);
    memory().store32(words_at + 8, 0x230);
    EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {6, words_at}), 0x80630005u);
    EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {1, words_at}), 0x80630010u);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, words_at}), 0u);
    EXPECT_EQ(log->opened_codec.back(), AtracCodec::atrac3plus);

    const uint32_t frame_at = file_at;
    put(frame_at, marked_frame(0x230, 7));
    // Placed beyond the parameter block, so that the results do not overwrite the words the later
    // init calls read again.
    const uint32_t consumed = words_at + 0x20, written = words_at + 0x24;
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, frame_at, consumed, out_at, written}), 0u);
    EXPECT_EQ(word_at(consumed), 0x230u);
    // 2048 samples of two 16-bit values; the size is in bytes, not samples.
    EXPECT_EQ(word_at(written), 2048u * 4);
    // Sample 9 sits at byte 36: the left half holds the frame number 7, the right half the index
    // 9.
    EXPECT_EQ(static_cast<int16_t>(memory().load16(out_at + 4 * 9)), 7);
    EXPECT_EQ(static_cast<int16_t>(memory().load16(out_at + 4 * 9 + 2)), 9);

    // Mono output: (left + right) / 2.
    memory().store32(words_at + 4, 1);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, words_at}), 0u);
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, frame_at, consumed, out_at, written}), 0u);
    EXPECT_EQ(word_at(written), 2048u * 2);
    // The mono sample takes 2 bytes, and (7 + 9) / 2 = 8.
    EXPECT_EQ(static_cast<int16_t>(memory().load16(out_at + 2 * 9)), 8);

    // Frame sizes that cannot be read: nothing decoded, answer 0, written 0.
    for (uint32_t size : {0u, 0xFFFFFFFFu, 0x1000u}) {
        memory().store32(words_at + 8, size);
        // Init accepts each of these sizes; it is the decode call that finds the frame unreadable.
        ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, words_at}), 0u) << size;
        memory().store32(written, 0xAAAA);
        const uint32_t at = size == 0x1000 ? 0x09FFFF00 : frame_at;  // the last one runs off the end of RAM
        EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, at, consumed, out_at, written}), 0u) << size;
        EXPECT_EQ(word_at(written), 0u) << size;
        // The consumed word still reports the configured size, although nothing was decoded.
        EXPECT_EQ(word_at(consumed), size) << size;
    }
    // Output words outside guest memory are skipped.
    memory().store32(words_at + 8, 0x230);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, words_at}), 0u);
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, frame_at, 4, 0x0FFFFFF0, 8}), 0u);

    // Codec type 0x1001 is ATRAC3.
    EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1001}), 1u);
    memory().store32(words_at + 8, 0x180);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {1, words_at}), 0u);
    EXPECT_EQ(log->opened_codec.back(), AtracCodec::atrac3);
    EXPECT_EQ(log->opened_align.back(), 0x180u);
}

TEST_F(AtracModule, WithoutTheDecodingLibraryTracksAreTakenAndPlaySilenceOfTheirLength) {
    // What FFmpeg's decoder answers when its libraries cannot be loaded.
    halvard::set_atrac_decoder_factory_for_tests([log = log] {
        struct Unloadable : DecoderDouble {
            using DecoderDouble::DecoderDouble;
            bool open(AtracCodec, uint32_t, uint32_t, std::span<const uint8_t>) override { return false; }
            // This is the difference from the refusing decoder in the set-data test: open fails in
            // both, but an unloaded library lets the track through instead of giving 0x80630008.
            bool library_loaded() override { return false; }
        };
        return std::make_unique<Unloadable>(log);
    });
    TrackSpec spec;
    spec.loop = std::pair{1000u, 4999u};
    const std::vector<uint8_t> file = marked_track(spec);
    const auto size = static_cast<uint32_t>(file.size());
    put(file_at, file);
    for (const char* how : {"sceAtracSetDataAndGetID", "sceAtracSetHalfwayBufferAndGetID"}) {
        SCOPED_TRACE(how);
        // The halfway call takes both a read size and a buffer size; both are the full file here,
        // so no data has to be added while it plays.
        const uint32_t id = std::string(how) == "sceAtracSetDataAndGetID" ? atrac(how, {file_at, size})
                                                                           : atrac(how, {file_at, size, size});
        // Error codes are far above 5, so this check tells an id from a refusal.
        ASSERT_LT(id, 6u);
        ASSERT_EQ(atrac("sceAtracSetLoopNum", {id, 1}), 0u);
        testing::internal::CaptureStderr();
        // 20112 samples and one pass of the 4000-sample loop, all silent.
        uint32_t samples = 0;
        bool sounding = false;
        Decoded d;
        // A limit well above the calls needed keeps a track that fails to end from hanging the
        // test.
        for (int calls = 0; calls < 100; ++calls) {
            d = decode(id);
            if (d.result != 0)
                break;
            samples += d.count;
            for (int16_t v : d.pcm)
                sounding = sounding || v != 0;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the failed load is the one line";
        EXPECT_EQ(d.result, 0x80630024u);
        EXPECT_EQ(samples, 20112u + 4000u);
        EXPECT_FALSE(sounding);
        // The silence is made without asking the decoder for any frame.
        EXPECT_TRUE(log->frames.empty());
        EXPECT_EQ(atrac("sceAtracReleaseAtracID", {id}), 0u);
    }

    // Low-level decoding writes a frame of silence.
    ASSERT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0u);
    memory().store32(words_at, 2);
    memory().store32(words_at + 4, 2);
    memory().store32(words_at + 8, 0x230);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, words_at}), 0u);
    put(file_at, marked_frame(0x230, 7));
    // The output starts as 0x55 bytes, so the zeros checked below must have been written rather
    // than left over.
    put(out_at, std::vector<uint8_t>(2048 * 4, 0x55));
    const uint32_t consumed = words_at + 0x20, written = words_at + 0x24;
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, file_at, consumed, out_at, written}), 0u);
    EXPECT_EQ(word_at(consumed), 0x230u);
    EXPECT_EQ(word_at(written), 2048u * 4);
    std::vector<uint8_t> out(2048 * 4);
    memory().copy_out(out_at, std::span<uint8_t>(out));
    EXPECT_EQ(out, std::vector<uint8_t>(2048 * 4, 0));
}

TEST_F(AtracModule, WithoutFfmpegNothingIsBoundAndTheSilenceIsSaid) {
    // A separate runtime is needed because SetUp has already bound the functions in the fixture's
    // own.
    corvane::Runtime bare(0x2000000);
    corvane::add_builtin_nid_table(bare.nids());
    halvard::HleRegistrar r(bare);
    halvard::audio::AtracDecoder::set_available_for_tests(false);
    testing::internal::CaptureStdout();
    halvard::register_atrac(r);
    const std::string out = testing::internal::GetCapturedStdout();
    // The override is global; it is lifted right after registration so that later tests see the
    // real build setting again.
    halvard::audio::AtracDecoder::set_available_for_tests(std::nullopt);
    EXPECT_EQ(out, "Audio: built without FFmpeg; streamed music is silent\n");
    EXPECT_EQ(r.bound_count(), 0u);
    EXPECT_EQ(registrar->bound_count(), 22u) << "with FFmpeg all 22 functions are bound";
}

}  // namespace
}  // namespace atrac_test
