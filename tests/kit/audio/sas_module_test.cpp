// The sceSasCore module: handles and their cores, the grain written into guest memory with and
// without mixing, hostile output and height addresses, and the setters' answers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "kit/audio/sas_core.h"

namespace audio_test {
namespace {

// A handle is a guest address that serves as the key to a core. The output and the voice data lie
// 0x10000 apart, well beyond the 1024 bytes of a 256-frame grain.
constexpr uint32_t kHandle = 0x08A00000;
constexpr uint32_t kOut = 0x08A10000;
constexpr uint32_t kVag = 0x08A20000;

// Copies the samples out through a raw pointer, so the range must be mapped as one piece; count is
// in samples, two for each stereo frame.
std::vector<int16_t> read_samples(corvane::GuestMemory& memory, uint32_t address, size_t count) {
    std::vector<int16_t> samples(count);
    std::memcpy(samples.data(), memory.raw_pointer(address, 2 * count), 2 * count);
    return samples;
}

class SasModule : public AudioTest {
protected:
    // Voice 0 plays a looping block of constant samples (nibble 1 at shift 0: 4096).
    void start_constant_voice(uint32_t handle = kHandle) {
        // The second byte, 4, marks this block as the loop start. With a size of 16 and the loop
        // on, the voice repeats this one block and gives the same sample on every frame.
        const uint8_t block[16] = {0x00, 0x04, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
        std::memcpy(memory().raw_pointer(kVag, 16), block, 16);
        // This must come first, as it sets the grain of 256 frames that the tests' buffer sizes
        // rely on.
        sas("__sceSasInit", {handle, 256, 32, 0});
        sas("__sceSasSetVoice", {handle, 0, kVag, 16, 1});
        sas("__sceSasSetKeyOn", {handle, 0});
    }
};

TEST_F(SasModule, AnUninitialisedHandleRendersAGrainOfSilence) {
    // A pattern other than zero proves that silence is really written, and shows where the writing
    // stops.
    std::memset(memory().raw_pointer(kOut, 2048), 0x55, 2048);
    EXPECT_EQ(sas("__sceSasCore", {0x12345678, kOut}), 0u);
    EXPECT_EQ(read_samples(memory(), kOut, 512), std::vector<int16_t>(512, 0));
    EXPECT_EQ(memory().load8(kOut + 1024), 0x55);  // 1024 bytes, no more
    EXPECT_EQ(sas("__sceSasInit", {kHandle, 256, 32, 0}), 0u);
    EXPECT_EQ(sas("__sceSasGetEndFlag", {kHandle}), 0xFFFFFFFFu);
    EXPECT_EQ(sas("__sceSasGetGrain", {kHandle}), 256u);
}

TEST_F(SasModule, SettersAnswerTheirCodes) {
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> args;
        uint32_t result;
    };
    // The rows run in order on one handle and build on each other: the grain reads back as 96
    // because the refused 100 changed nothing, and the mode as 1 because 2 was refused before it.
    const Case cases[] = {
        {"__sceSasSetGrain", {kHandle, 96}, 0},
        {"__sceSasSetGrain", {kHandle, 100}, 0x80420001},
        {"__sceSasSetOutputmode", {kHandle, 2}, 0x80420003},
        {"__sceSasSetOutputmode", {kHandle, 1}, 0},
        {"__sceSasGetOutputmode", {kHandle}, 1},
        {"__sceSasGetGrain", {kHandle}, 96},
        {"__sceSasSetADSR", {kHandle, 0, 1, 0xFFFFFFFF, 0, 0, 0}, 0x80420019},
        {"__sceSasSetADSR", {kHandle, 40, 1, 5, 0, 0, 0}, 0x80420010},
        {"__sceSasSetADSRmode", {kHandle, 0, 1, 1, 0, 0, 0}, 0x80420013},
        {"__sceSasSetADSRmode", {kHandle, 0, 0xA, 0, 3, 0, 5}, 0},
        {"__sceSasSetSL", {kHandle, 33, 0}, 0x80420010},
        {"__sceSasSetSL", {kHandle, 0, 0x1234}, 0},
        {"__sceSasGetEnvelopeHeight", {kHandle, 0}, 0},
        {"__sceSasSetPause", {kHandle, 0x5, 1}, 0},
        {"__sceSasGetPauseFlag", {kHandle}, 0x5},
        {"__sceSasSetNoise", {kHandle, 3, 0x40}, 0},
        {"__sceSasSetVoicePCM", {kHandle, 4, kVag, 16, 0}, 0},
        {"__sceSasSetPitch", {kHandle, 0, 0x800}, 0},
        {"__sceSasSetSimpleADSR", {kHandle, 1, 0xF, 0}, 0},
        {"__sceSasRevType", {kHandle, 1}, 0},
        {"__sceSasRevParam", {kHandle, 1, 2}, 0},
        {"__sceSasRevEVOL", {kHandle, 0x1000, 0x1000}, 0},
        {"__sceSasRevVON", {kHandle, 1, 1}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sas(c.name, c.args), c.result) << c.name;
    // Looks up the same core that the calls above worked on, to check values that have no getter
    // call.
    halvard::audio::SasCore& core = halvard::audio::sas_core(kHandle);
    EXPECT_EQ(core.voices[0].sustain_level, 0x1234);
    // 0x40 has none of the six clock bits set, so the clock is 0 although the call succeeds.
    EXPECT_EQ(core.voices[3].noise_clock, 0u);
    EXPECT_TRUE(core.voices[4].pcm);
    EXPECT_EQ(core.reverb.type(), 1);
    EXPECT_TRUE(core.wet_on);
}

TEST_F(SasModule, MixingAddsTheGrainAtUnityAndSaturates) {
    start_constant_voice();
    // Full height turns 4096 into 4095, the constant that the voice adds at unity volume.
    const int16_t v = int16_t((4096 * 32767) >> 15);
    struct Case {
        uint32_t volume;
        int16_t guest;
        int16_t after;
    };
    // 0x2000 gives the same result as 0x1000, so the volume stops at unity. 32000 + 4095 = 36095
    // saturates to 32767, and 0x800 halves the voice: -100 + 2047 = 1947.
    for (const Case& c : {Case{0x1000, 100, int16_t(100 + v)}, Case{0x2000, 100, int16_t(100 + v)},
                          Case{0x1000, 32000, 32767}, Case{0x800, -100, int16_t(-100 + v / 2)}}) {
        SCOPED_TRACE(c.volume);
        // Unaligned on purpose: the guest's samples are read and written byte by byte.
        const uint32_t out = kOut + 1;
        // The mix is written back over its input, so the guest's samples have to be laid down
        // again for each case.
        for (uint32_t k = 0; k < 512; ++k) {
            memory().store8(out + 2 * k, uint8_t(uint16_t(c.guest)));
            memory().store8(out + 2 * k + 1, uint8_t(uint16_t(c.guest) >> 8));
        }
        EXPECT_EQ(sas("__sceSasCoreWithMix", {kHandle, out, c.volume, c.volume}), 0u);
        // Bytes 40 and 41 hold sample 20, the left one of frame 10, low byte first.
        const int16_t got = int16_t(memory().load8(out + 40) | (memory().load8(out + 41) << 8));
        EXPECT_EQ(got, c.after);
    }
}

TEST_F(SasModule, HostileOutputsDropTheGrainButTheVoicesAdvance) {
    // Both handles play the same voice data from the same start, so their positions can be
    // compared directly.
    constexpr uint32_t kOther = kHandle + 0x100;
    start_constant_voice(kOther);
    start_constant_voice();
    const uint32_t end = 0x08000000 + memory().size();
    testing::internal::CaptureStderr();
    // A grain takes 1024 bytes: end - 1023 is one byte short, and the last address leaves only 4
    // bytes before 0x04200000.
    for (uint32_t address : {0u, 0x0A000000u, end - 1023, end - 2, 0x04000000u + 0x200000 - 4}) {
        EXPECT_NO_THROW(sas("__sceSasCore", {kHandle, address}));
        EXPECT_NO_THROW(sas("__sceSasCoreWithMix", {kHandle, address, 0x1000, 0x1000}));
        // A second core fed the same calls into a good buffer is where the first one is.
        sas("__sceSasCore", {kOther, kOut});
        sas("__sceSasCore", {kOther, kOut});
        // Each address costs the first core two grains, one plain and one mixed, and the second
        // core two plain ones. Equal positions therefore mean that a dropped grain still moves its
        // voices on, so a bad buffer does not shift the sound in time.
        EXPECT_EQ(halvard::audio::sas_core(kHandle).voices[0].block_index,
                  halvard::audio::sas_core(kOther).voices[0].block_index);
        EXPECT_EQ(halvard::audio::sas_core(kHandle).voices[0].phase, halvard::audio::sas_core(kOther).voices[0].phase);
    }
    // The last 1024 bytes of RAM are one mapped range; the write fits exactly.
    EXPECT_NO_THROW(sas("__sceSasCore", {kHandle, end - 1024}));
    // This is the high byte of the first sample: 4095 is 0x0FFF, so 0x0F is expected here.
    EXPECT_NE(memory().load8(end - 1024 + 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Logged once per process; an earlier test of the same process may have logged it.
    EXPECT_TRUE(err.empty() || err == "[sas] output buffer is not a single mapped range; dropping the grain\n") << err;
}

TEST_F(SasModule, EnvelopeHeightsAreWrittenOnlyWhenAll128BytesFit) {
    start_constant_voice();
    const uint32_t end = 0x08000000 + memory().size();
    // The answer takes 32 voices × 4 bytes = 128 bytes and only 100 are left. The pattern at both
    // ends shows that no part of it was written.
    std::memset(memory().raw_pointer(end - 100, 100), 0x77, 100);
    EXPECT_EQ(sas("__sceSasGetAllEnvelopeHeights", {kHandle, end - 100}), 0u);
    EXPECT_EQ(memory().load8(end - 100), 0x77);
    EXPECT_EQ(memory().load8(end - 1), 0x77);
    EXPECT_EQ(sas("__sceSasGetAllEnvelopeHeights", {kHandle, 0}), 0u);
    EXPECT_EQ(sas("__sceSasGetAllEnvelopeHeights", {kHandle, kOut}), 0u);
    // Voice 0 is playing at full height, while voice 1 was never keyed on and reports 0.
    EXPECT_EQ(memory().load32(kOut), 0x7FFFu * 32768u);
    EXPECT_EQ(memory().load32(kOut + 4), 0u);
}

TEST_F(SasModule, AtMostSixteenHandlesKeepState) {
    // Setting a grain is enough to give a handle its core, without an init call. All sixteen find
    // room only if no earlier handle still holds a place.
    for (uint32_t i = 0; i < 16; ++i)
        sas("__sceSasSetGrain", {0x08B00000 + 64 * i, 64});
    testing::internal::CaptureStderr();
    sas("__sceSasSetGrain", {0x08C00000, 128});
    // 256 is the grain of a new core, so the 128 set just before went to a core that was not kept.
    EXPECT_EQ(sas("__sceSasGetGrain", {0x08C00000}), 256u);  // a throwaway core keeps nothing
    sas("__sceSasSetGrain", {0x08C00040, 128});
    const std::string err = testing::internal::GetCapturedStderr();
    // The message names only the first handle that found no room; the second one adds nothing to
    // the log.
    EXPECT_TRUE(err.empty() || err == "[sas] more than 16 SAS handles in use; handle 0x08C00000 keeps no state\n")
        << err;
    // The two extra handles must not have pushed out any of the sixteen, so each still has its own
    // grain.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(sas("__sceSasGetGrain", {0x08B00000 + 64 * i}), 64u);
}

}  // namespace
}  // namespace audio_test
