// The SAS voices: initialisation and setters, VAG decoding against a transcription of the
// decoder's rule, block flags and loops, PCM and noise sources, pitch, and the render's mix.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kit/audio/sas_core.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::audio::SasCore;
using halvard::audio::SasVoice;
// The tests' guest memory holds 0x2000000 bytes and RAM ends at 0x0A000000, so this address lies 8
// MiB into RAM with plenty of room for the few blocks a test places there.
constexpr uint32_t kData = 0x08800000;

// Each test gets a fresh core and fresh guest memory, so voices, reverb and noise state do not
// carry over from one test to the next.
struct Sas : ::testing::Test {
    corvane::GuestMemory memory{0x2000000};
    SasCore core;

    // Writes straight through the raw pointer, so the whole range has to lie in mapped RAM.
    void put(uint32_t address, const std::vector<uint8_t>& bytes) {
        std::memcpy(memory.raw_pointer(address, bytes.size()), bytes.data(), bytes.size());
    }
    // Returns interleaved stereo, two samples a frame. The buffer starts at zero, so a frame that
    // nothing is mixed into reads as silence. Calls continue where the last one stopped, because
    // the voices live in the core.
    std::vector<int16_t> render(size_t frames) {
        std::vector<int16_t> out(2 * frames);
        core.render(memory, out.data(), frames);
        return out;
    }
    // Even indices hold the left channel. This renders too, so it moves the voices on by the given
    // number of frames.
    std::vector<int16_t> left(size_t frames) {
        const std::vector<int16_t> out = render(frames);
        std::vector<int16_t> l(frames);
        for (size_t i = 0; i < frames; ++i)
            l[i] = out[2 * i];
        return l;
    }
};

// A VAG block of one header, one flags byte and 28 nibbles.
std::vector<uint8_t> vag_block(uint8_t header, uint8_t flags, const std::array<int, 28>& nibbles) {
    std::vector<uint8_t> block = {header, flags};
    // The earlier sample goes into the low half of the byte: nibbles 1 and 2 become 0x21. Fourteen
    // such bytes after the two leading ones make the 16 bytes of a block.
    for (int i = 0; i < 28; i += 2)
        block.push_back(uint8_t((nibbles[size_t(i)] & 0xF) | ((nibbles[size_t(i) + 1] & 0xF) << 4)));
    return block;
}

std::array<int, 28> fill_nibbles(int value) {
    std::array<int, 28> n{};
    n.fill(value);
    return n;
}

// The decoder's rule written out once more, term by term.
std::array<int16_t, 28> transcribed_decode(const uint8_t* block, int& s1, int& s2) {
    // Weights of the last two samples in 64ths, which is why the sum is shifted down by 6 below:
    // filter 1 predicts 60/64 of the previous sample.
    static const int first[5] = {0, 60, 115, 98, 122};
    static const int second[5] = {0, 0, -52, -55, -60};
    // The high half of the header chooses the filter and the low half the shift. Only five filters
    // exist, so anything above 0x4F must fall back to 0 before the tables are indexed.
    int filter = block[0] >> 4;
    if (block[0] > 0x4F)
        filter = 0;
    int shift = block[0] & 0xF;
    if (shift > 12)
        shift = 9;
    std::array<int16_t, 28> out{};
    for (int i = 0; i < 28; ++i) {
        int nibble = (block[2 + i / 2] >> (4 * (i & 1))) & 0xF;
        // Moving the nibble to the top of 16 bits gives it its sign: 0xF becomes 0xF000, which is
        // -4096, and a shift of 12 then leaves -1.
        int16_t high = int16_t(nibble << 12);
        int sample = (high >> shift) + ((s1 * first[filter] + s2 * second[filter]) >> 6);
        // The clamp comes before the history is updated, so later predictions build on the clamped
        // value and not on the overflowed sum.
        if (sample > 32767)
            sample = 32767;
        if (sample < -32768)
            sample = -32768;
        // The older sample has to be moved down before s1 is overwritten. Both are references, so
        // the history runs on into the caller's next block.
        s2 = s1;
        s1 = sample;
        out[size_t(i)] = int16_t(sample);
    }
    return out;
}

TEST_F(Sas, InitKeepsGrainAndVoicesInRange) {
    struct Case {
        uint32_t grain, voices, mode;
        uint32_t want_grain, want_voices;
    };
    // init replaces a grain of 0 or above 2048 by 256 and brings the voice count into 1 to 32. It
    // stores any mode as given, even 7, and takes a grain of 1.
    for (const Case& c : {Case{0, 0, 0, 256, 1}, Case{2049, 40, 1, 256, 32}, Case{2048, 32, 7, 2048, 32},
                          Case{1, 5, 0, 1, 5}}) {
        core.init(c.grain, c.voices, c.mode);
        EXPECT_EQ(core.grain, c.want_grain);
        EXPECT_EQ(core.max_voices, c.want_voices);
        EXPECT_EQ(core.output_mode, c.mode);
    }
    // set_grain is stricter than init: it refuses 32, which is within the range init takes, and a
    // refused value leaves the old grain of 96 in place.
    EXPECT_EQ(core.set_grain(96), 0u);
    EXPECT_EQ(core.grain, 96u);
    for (uint32_t bad : {100u, 4096u, 32u, 0u})
        EXPECT_EQ(core.set_grain(bad), 0x80420001u) << bad;
    EXPECT_EQ(core.grain, 96u);
    EXPECT_EQ(core.set_output_mode(2), 0x80420003u);
    EXPECT_EQ(core.set_output_mode(1), 0u);
    core.set_pitch(0, 0x5000);
    EXPECT_EQ(core.voices[0].pitch, 0x4000u);
    // Volumes are clamped to plus or minus 4096 and keep their sign, so -4097 becomes -4096.
    core.set_volume(0, 5000, -5000, 100, -4097);
    EXPECT_EQ(core.voices[0].left, 4096);
    EXPECT_EQ(core.voices[0].right, -4096);
    EXPECT_EQ(core.voices[0].effect_right, -4096);
    // The mask holds one bit a voice, and a call touches just the bits it names: clearing bit 0
    // leaves voice 31 paused.
    core.set_pause(0x80000001u, true);
    EXPECT_EQ(core.pause_flags(), 0x80000001u);
    core.set_pause(1, false);
    EXPECT_EQ(core.pause_flags(), 0x80000000u);
    // Voices past 31 are ignored.
    core.set_voice(32, kData, 16, true);
    core.key_on(32);
    // A set bit means the voice is not playing, so all ones shows that keying on voice 32 started
    // nothing.
    EXPECT_EQ(core.end_flag(), 0xFFFFFFFFu);
}

TEST_F(Sas, VagBlocksDecodeBitForBitAsTheRuleSays) {
    // The fixed seed gives the same blocks on every run, so a round number in a failure can be
    // reproduced.
    std::mt19937 random(35);
    SasVoice voice;
    // This history and the one inside the voice both run through all 400 rounds; resetting just
    // one of them would break the comparison.
    int s1 = 0, s2 = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> block(16);
        for (uint8_t& b : block)
            b = uint8_t(random());
        // Headers above 0x4F and shifts above 12 are part of the rule; flags 7 is not decoded.
        if (block[1] == 7)
            block[1] = 0;
        put(kData, block);
        // The voice is wound back to the single block each round, while its s1 and s2 are left
        // alone on purpose.
        voice.address = kData;
        voice.size = 16;
        voice.read_offset = 0;
        voice.ended = false;
        core.decode_vag_block(memory, voice);
        const std::array<int16_t, 28> expected = transcribed_decode(block.data(), s1, s2);
        // These assertions stop at the first mismatch, since differing histories would make the
        // following rounds fail as well.
        ASSERT_FALSE(voice.ended);
        ASSERT_EQ(voice.decoded, expected) << "round " << round << " header " << int(block[0]);
        ASSERT_EQ(voice.s1, s1);
        ASSERT_EQ(voice.s2, s2);
    }
}

TEST_F(Sas, HeadersOutsideTheTablesFallBackToFilterZeroAndShiftNine) {
    struct Case {
        uint8_t header;
        int16_t first;  // of nibble 1
    };
    // 0x1000 >> 12 = 1; 0x5C is filter 0, shift 12; 0x0D is shift 9: 0x1000 >> 9 = 8.
    for (const Case& c : {Case{0x5C, 1}, Case{0x0D, 8}, Case{0x0C, 1}, Case{0x00, 4096}}) {
        SasVoice voice;
        voice.address = kData;
        voice.size = 16;
        put(kData, vag_block(c.header, 0, fill_nibbles(1)));
        core.decode_vag_block(memory, voice);
        EXPECT_EQ(voice.decoded[0], c.first) << int(c.header);
        // The second sample is what shows the filter. With filter 0 it equals the first, whereas
        // filter 4 on header 0x5C would add (1 × 122) >> 6 = 1 and give 2.
        EXPECT_EQ(voice.decoded[1], c.first) << int(c.header);
    }
}

TEST_F(Sas, BlockFlagsSteerTheNextOffset) {
    struct Case {
        const char* name;
        std::vector<uint8_t> flags;  // of blocks 0, 1, ...
        bool loop;
        std::vector<uint32_t> offsets;  // read offset after each decode; 99 = ended at that decode
    };
    // Offsets count bytes in steps of 16. In the flags 1 row, block 1 moves the offset from 16
    // straight to 48, the end of the data, so block 2 is skipped and the next decode ends the
    // voice. Flags 3 jumps back even though loop is false, and flags 7 ends even though loop is
    // true.
    const Case cases[] = {
        {"no flags and no loop: the block after the last whole one ends", {0, 0}, false, {16, 32, 99}},
        {"loop flag 4 then 0 with loop: restarts at the loop block", {4, 0}, true, {16, 0, 16, 0}},
        {"loop start on block 1", {0, 4, 0}, true, {16, 32, 16, 32}},
        {"flags 3 jumps to the loop offset", {4, 3}, false, {16, 0, 16}},
        {"flags 1 ends at the next block", {0, 1, 0}, false, {16, 48, 99}},
        {"flags 7 ends at once", {0, 7}, true, {16, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data;
        for (uint8_t f : c.flags) {
            const std::vector<uint8_t> b = vag_block(0x0C, f, fill_nibbles(1));
            data.insert(data.end(), b.begin(), b.end());
        }
        put(kData, data);
        SasVoice voice;
        voice.address = kData;
        voice.size = uint32_t(data.size());
        voice.loop = c.loop;
        for (uint32_t want : c.offsets) {
            core.decode_vag_block(memory, voice);
            // 99 is no multiple of 16, so it cannot be mistaken for a real offset.
            if (want == 99) {
                EXPECT_TRUE(voice.ended);
                break;
            }
            EXPECT_FALSE(voice.ended);
            EXPECT_EQ(voice.read_offset, want);
        }
    }
}

TEST_F(Sas, DataOutsideGuestMemoryEndsAVagVoiceAndSilencesPcm) {
    SasVoice vag;
    // Eight bytes of the block are in RAM and eight are beyond it; a block that is only partly
    // mapped ends the voice.
    vag.address = 0x0A000000 - 8;
    vag.size = 16;
    core.decode_vag_block(memory, vag);
    EXPECT_TRUE(vag.ended);

    core.set_voice_pcm(0, 0x0A000000 - 2, 8, 0);
    core.key_on(0);
    EXPECT_EQ(core.fetch(memory, core.voices[0]), 0);  // mapped: RAM's last sample is 0
    EXPECT_EQ(core.fetch(memory, core.voices[0]), 0);  // past RAM: silence
    // Unlike a VAG voice, a PCM voice goes on playing zeros when its data is not mapped.
    EXPECT_FALSE(core.voices[0].ended);
}

TEST_F(Sas, PcmVoicesLoopToTheStartOrEnd) {
    const std::vector<uint8_t> pcm = {0x10, 0x00, 0x20, 0x00, 0x30, 0x00};
    put(kData, pcm);
    core.set_voice_pcm(0, kData, 6, 100);  // loops; the position itself is not kept
    core.key_on(0);
    std::vector<int16_t> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(core.fetch(memory, core.voices[0]));
    EXPECT_EQ(got, (std::vector<int16_t>{0x10, 0x20, 0x30, 0x10, 0x20, 0x30, 0x10}));
    // The size counts bytes: five hold two whole samples, and the odd byte is dropped. A loop
    // value of -1 means no loop, so zeros follow and the voice ends.
    core.set_voice_pcm(1, kData, 5, -1);
    core.key_on(1);
    got.clear();
    for (int i = 0; i < 4; ++i)
        got.push_back(core.fetch(memory, core.voices[1]));
    EXPECT_EQ(got, (std::vector<int16_t>{0x10, 0x20, 0, 0}));
    EXPECT_TRUE(core.voices[1].ended);
    // No data: ended at key on.
    core.set_voice_pcm(2, 0, 100, 0);
    core.key_on(2);
    EXPECT_FALSE(core.voices[2].playing);
}

TEST_F(Sas, PitchHalfPlaysEverySampleTwiceWithLinearSteps) {
    std::array<int, 28> nibbles{};
    for (int i = 0; i < 28; ++i)
        nibbles[size_t(i)] = (i & 1) ? 2 : 1;  // 0x1000 >> 12 and 0x2000 >> 12 with shift 12: 1 and 2
    put(kData, vag_block(0x00, 0, nibbles));  // shift 0: 4096 and 8192
    core.init(256, 32, 0);
    core.set_voice(0, kData, 16, false);
    // 0x800 moves half a sample a frame, so odd frames fall midway between two samples: (4096 +
    // 8192) / 2 = 6144.
    core.set_pitch(0, 0x800);
    core.key_on(0);
    const std::vector<int16_t> l = left(8);
    // height 0x7FFF: v = (s × 32767) >> 15; left 0x1000: unity.
    auto v = [](int s) { return int16_t((s * 32767) >> 15); };
    EXPECT_EQ(l, (std::vector<int16_t>{v(4096), v(6144), v(8192), v(6144), v(4096), v(6144), v(8192), v(6144)}));
    core.set_pitch(1, 0x5000);
    EXPECT_EQ(core.voices[1].pitch, 0x4000u);
}

TEST_F(Sas, WithoutAnEnvelopeAVoicePlaysAtFullHeightUntilKeyOff) {
    // Flag 4 marks the block as loop start and the voice loops, so the data cannot run out and
    // only key off can stop it.
    put(kData, vag_block(0x0C, 4, fill_nibbles(1)));
    core.set_voice(0, kData, 16, true);
    core.key_on(0);
    EXPECT_EQ(core.end_flag(), 0xFFFFFFFEu);
    // The height is reported scaled by 32768, the scale on which the explicit model's levels go up
    // to 0x40000000.
    EXPECT_EQ(core.envelope_height(0), 0x7FFFu * 32768u);
    render(64);
    core.key_off(0);
    // With no envelope there is no release phase: key off stops the voice at once.
    EXPECT_FALSE(core.voices[0].playing);
    EXPECT_EQ(core.end_flag(), 0xFFFFFFFFu);
    const std::vector<int16_t> out = render(16);
    EXPECT_EQ(out, std::vector<int16_t>(32, 0));
}

TEST_F(Sas, AVoiceBeyondMaxVoicesIsNeverRendered) {
    put(kData, vag_block(0x00, 4, fill_nibbles(1)));
    // Two voices leaves only 0 and 1 to be rendered. Voice 3 can still be keyed on and counts as
    // playing, but it is not primed.
    core.init(256, 2, 0);
    core.set_voice(3, kData, 16, true);
    core.key_on(3);
    EXPECT_EQ(render(32), std::vector<int16_t>(64, 0));
    EXPECT_FALSE(core.voices[3].primed);
    EXPECT_TRUE(core.voices[3].playing);
}

TEST_F(Sas, AVoiceEndsOnTheFrameItsDataRunsOut) {
    put(kData, vag_block(0x00, 0, fill_nibbles(1)));  // one block of 4096s, no loop
    core.set_voice(0, kData, 16, false);
    core.key_on(0);
    const std::vector<int16_t> l = left(40);
    // Two samples primed, then one fetched a frame: frame 26 fetches past the block, which
    // ends the voice after that frame.
    EXPECT_EQ(l[26], int16_t((4096 * 32767) >> 15));
    // Frame 25 fetches the last of the 28 samples and frame 26 finds none, so 27 frames sound, 0
    // to 26.
    EXPECT_EQ(l[27], 0);
    EXPECT_FALSE(core.voices[0].playing);
}

TEST_F(Sas, NoiseVoicesPlayTheShiftRegister) {
    // The clock keeps its low six bits: 0x7F becomes 0x3F. A noise voice needs no address or size
    // to start.
    core.set_noise(0, 0x7F);
    EXPECT_EQ(core.voices[0].noise_clock, 0x3Fu);
    core.key_on(0);
    EXPECT_TRUE(core.voices[0].playing);
    // Clock 63: the timer loses 7 a frame and gains 0x20000 >> 15 = 4: a step every frame,
    // sometimes two timer refills.
    uint16_t r = 1;
    int32_t timer = 0;
    std::vector<int16_t> expected;
    for (int j = 0; j < 16; ++j) {
        // The timer is 0 to 3 after each frame, so losing 7 makes it negative every time. From 0
        // it goes to -7, then -3, then 1 with two refills; from 3 it needs only one.
        timer -= 7;
        if (timer < 0) {
            // The new low bit is the parity of bits 15, 12, 11 and 10, inverted by the final XOR.
            // From 1 the register goes to 3 and then 7, which sound as 2 and 6.
            const uint32_t fb = ((r >> 15) ^ (r >> 12) ^ (r >> 11) ^ (r >> 10)) & 1;
            r = uint16_t(((uint32_t(r) << 1) | fb) ^ 1);
            timer += 4;
            if (timer < 0)
                timer += 4;
        }
        expected.push_back(int16_t((int16_t(r) * 32767) >> 15));
    }
    EXPECT_EQ(left(16), expected);
}

TEST_F(Sas, DryOffAndWetOnLeavesOnlyTheReverb) {
    put(kData, vag_block(0x00, 4, fill_nibbles(3)));
    core.set_voice(0, kData, 16, true);
    core.set_volume(0, 0x1000, 0x1000, 0x1000, 0x1000);
    core.reverb.set_type(1);
    core.set_reverb_volume(0x1000, 0x1000);
    core.set_reverb_switches(false, true);
    core.key_on(0);
    // The reverb's output, run by hand over the same send.
    halvard::audio::SasReverb reference;
    // The reference has to run in the same rate mode as the core's reverb, or the two outputs
    // could not be compared sample by sample.
    reference.half_rate = core.reverb.half_rate;
    reference.set_type(1);
    std::vector<int32_t> send(2 * 2048), out(2 * 2048);
    // Nibble 3 at shift 0 is 12288, which the height brings to 12287.
    const int32_t v = (12288 * 32767) >> 15;
    // A shift of 13 instead of 12 sends half the voice at volume 0x1000: 12287 becomes 6143.
    for (size_t j = 0; j < 2048; ++j)
        send[2 * j] = send[2 * j + 1] = (v * 0x1000) >> 13;
    reference.process(send.data(), out.data(), 2048);
    const std::vector<int16_t> got = render(2048);
    // Guards against a match of silence with silence, which would pass with the reverb doing
    // nothing.
    bool any = false;
    for (size_t k = 0; k < 4096; ++k) {
        ASSERT_EQ(got[k], int16_t(std::clamp(out[k], -32768, 32767))) << k;
        any = any || got[k] != 0;
    }
    EXPECT_TRUE(any);
}

}  // namespace
