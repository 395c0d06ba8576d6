// Real ATRAC3 sound through the ATRAC module and FFmpeg's decoder: tracks of hand-assembled
// frames (tests/support/atrac3_tone.h) keep their tone's frequency and level, decode the same
// whole and streamed, and a loop's second pass repeats the first sample for sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "atrac_fixture.h"
#include "tests/support/atrac3_tone.h"

namespace atrac_test {
namespace {

constexpr uint32_t kAlign = 384;  // stereo, 192 bytes a channel

struct Tone {
    uint32_t line, sf;
};

// A stereo ATRAC3 track of one frame per tone, with a loop when asked.
std::vector<uint8_t> tone_track(const std::vector<Tone>& tones, std::optional<std::pair<uint32_t, uint32_t>> loop = {}) {
    test_support::RiffWaveWriter w;
    w.atrac3_fmt(2, kAlign);
    if (loop)
        w.smpl(loop->first, loop->second);
    std::vector<uint8_t> data;
    for (const Tone& t : tones) {
        const std::vector<uint8_t> frame = test_support::atrac3_tone_frame(kAlign, 2, t.line, t.sf, 31);
        data.insert(data.end(), frame.begin(), frame.end());
    }
    w.data(std::move(data));
    return w.bytes();
}

class AtracTone : public AtracTest {
protected:
    void SetUp() override {
        AtracTest::SetUp();
        halvard::set_atrac_decoder_factory_for_tests({});  // FFmpeg's decoder
    }

    // Every sample the track plays, left channel, checking the right one matches.
    std::vector<int16_t> play(uint32_t id) {
        std::vector<int16_t> left;
        for (int call = 0; call < 1000; ++call) {
            if (streamed)
                refill(id);
            const Decoded d = decode(id);
            if (d.result == 0x80630024)
                break;
            EXPECT_EQ(d.result, 0u);
            for (uint32_t i = 0; i < d.count; ++i) {
                EXPECT_EQ(d.pcm[2 * i], d.pcm[2 * i + 1]) << "both channels code the same tone";
                left.push_back(d.pcm[2 * i]);
            }
        }
        return left;
    }

    // Whole, or streamed through a buffer of four frames refilled as a game does.
    uint32_t set(const std::vector<uint8_t>& file) {
        source = file;
        put(source_at, file);
        if (!streamed)
            return set_whole(file);
        const uint32_t size = data_offset_of(file) + 4 * kAlign;
        put(file_at, std::span<const uint8_t>(file.data(), size));
        return atrac("sceAtracSetHalfwayBufferAndGetID", {file_at, size, size});
    }
    void refill(uint32_t id) {
        ASSERT_EQ(atrac("sceAtracGetStreamDataInfo", {id, words_at + 0x40, words_at + 0x44, words_at + 0x48}), 0u);
        const uint32_t pointer = word_at(words_at + 0x40), bytes = word_at(words_at + 0x44),
                       offset = word_at(words_at + 0x48);
        if (bytes == 0)
            return;
        memory().copy_in(pointer, std::span<const uint8_t>(source.data() + offset, bytes));
        ASSERT_EQ(atrac("sceAtracAddStreamData", {id, bytes}), 0u);
    }

    bool streamed = false;
    std::vector<uint8_t> source;
};

double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

TEST_F(AtracTone, AToneKeepsItsFrequencyAndLevelWholeAndStreamed) {
    const std::vector<uint8_t> loud = tone_track(std::vector<Tone>(24, Tone{20, 54}));
    const std::vector<uint8_t> half = tone_track(std::vector<Tone>(24, Tone{20, 51}));
    std::vector<int16_t> whole;
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        streamed = stream;
        halvard::reset_atrac_for_tests();
        const uint32_t id = set(loud);
        ASSERT_EQ(id, 0u);
        const std::vector<int16_t> pcm = play(id);
        ASSERT_EQ(pcm.size(), 24u * 1024 - 69);
        if (!stream) {
            whole = pcm;
        } else {
            EXPECT_EQ(pcm, whole) << "streaming changes nothing";
        }
    }
    // Past the first frames (the decoder's delay and its first overlap), four-frame windows.
    const size_t from = 4096, to = 4096 * 5;
    // Frequency: 20 × 44100 / 2048 = 430.66 Hz, by the sign changes.
    size_t changes = 0;
    for (size_t i = from + 1; i < to; ++i)
        changes += (whole[i] >= 0) != (whole[i - 1] >= 0);
    EXPECT_NEAR(double(changes) / 2 * 44100 / double(to - from), 430.66, 1.5);
    // Level: steady from window to window, loud but inside 16 bits.
    const double level = rms(whole, from, to);
    for (size_t w = from; w < to; w += 4096)
        EXPECT_NEAR(rms(whole, w, w + 4096), level, level * 0.02) << w;
    EXPECT_GT(level, 4000.0);
    const int16_t peak = *std::max_element(whole.begin() + from, whole.begin() + to);
    EXPECT_LT(peak, 32767);
    // Three scale-factor steps down: half the level.
    streamed = false;
    halvard::reset_atrac_for_tests();
    const std::vector<int16_t> quiet = play(set(half));
    ASSERT_EQ(quiet.size(), whole.size());
    EXPECT_NEAR(rms(quiet, from, to) * 2, level, level * 0.01);
}

TEST_F(AtracTone, ALoopsSecondPassRepeatsTheFirstAcrossTheSeam) {
    // Every frame its own tone, so a seam that decoded the wrong frames first would show.
    std::vector<Tone> tones;
    for (uint32_t k = 0; k < 16; ++k)
        tones.push_back({8 + 3 * k, 50 + (k % 4)});
    // Play positions 3000..9999, twice.
    const uint32_t start = 3000, end = 9999;
    const std::vector<uint8_t> file = tone_track(tones, std::pair{3000u, 9999u});
    // The track straight through, its loop not taken.
    const std::vector<int16_t> straight = play(set(file));
    const size_t length = 16 * 1024 - 69, loop = end - start + 1;
    ASSERT_EQ(straight.size(), length);
    std::vector<int16_t> whole;
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        streamed = stream;
        halvard::reset_atrac_for_tests();
        const uint32_t id = set(file);
        ASSERT_EQ(id, 0u);
        ASSERT_EQ(atrac("sceAtracSetLoopNum", {id, 1}), 0u);
        const std::vector<int16_t> pcm = play(id);
        ASSERT_EQ(pcm.size(), length + loop);
        // The first pass to the loop's end, the loop again, then the rest of the track.
        const size_t second = end + 1;
        for (size_t i = 0; i < second; ++i)
            ASSERT_EQ(pcm[i], straight[i]) << "sample " << i << " of the first pass";
        for (size_t i = 0; i < loop; ++i)
            ASSERT_EQ(pcm[second + i], straight[start + i]) << "sample " << i << " of the second pass";
        for (size_t i = second + loop; i < pcm.size(); ++i)
            ASSERT_EQ(pcm[i], straight[i - loop]) << "sample " << i << " after the loop";
        EXPECT_GT(rms(pcm, start, end), 1000.0) << "the loop holds sound";
        if (!stream) {
            whole = pcm;
        } else {
            EXPECT_EQ(pcm, whole) << "streaming changes nothing";
        }
    }
}

}  // namespace
}  // namespace atrac_test
