// The SAS envelopes: the simple model's steps from the ADSR words, the conversion to the
// explicit model, the explicit setters' refusals and the explicit curves.

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <vector>

#include "kit/audio/sas_core.h"

namespace {

using halvard::audio::SasCore;
using halvard::audio::SasVoice;

// Key on through the core, then step the envelope frame by frame.
struct Envelope : ::testing::Test {
    SasCore core;
    // The whole fixture works on voice 0, the one that key_on starts.
    SasVoice& voice() { return core.voices[0]; }
    // The address and size give the voice data to start with. The envelope steps take only the
    // voice, so no guest memory is needed.
    void key_on() {
        core.voices[0].address = 0x08800000;
        core.voices[0].size = 16;
        core.key_on(0);
    }
    // Steps the envelope and records the height after each step, so calls add up: each one carries
    // on from the frame where the last stopped. Some tests call it only to move ahead.
    std::vector<int32_t> heights(int frames) {
        std::vector<int32_t> h;
        for (int i = 0; i < frames; ++i) {
            core.step_envelope(voice());
            h.push_back(voice().height);
        }
        return h;
    }
};

TEST_F(Envelope, AFastAttackReachesFullHeightOnTheThirdFrameAndSustainsThere) {
    core.set_simple_adsr(0, 0x000F, 0);
    key_on();
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvAttack);
    // Attack rate 0 adds 7 << 11 = 14336 a frame. The third step would reach 43008, so it is
    // clamped to 0x7FFF and the state moves on to decay in that same frame.
    EXPECT_EQ(heights(2), (std::vector<int32_t>{14336, 28672}));
    EXPECT_EQ(heights(1), (std::vector<int32_t>{0x7FFF}));
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvDecay);
    // The low four bits of the first word are 0xF, which puts the decay target at full height.
    // Decay therefore lasts one frame and leaves the height as it was.
    EXPECT_EQ(heights(1), (std::vector<int32_t>{0x7FFF}));
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvSustain);
}

TEST_F(Envelope, TheSlowestAttackStepsOnceEvery2To20Frames) {
    core.set_simple_adsr(0, 0x7F00, 0);
    key_on();
    EXPECT_EQ(heights(1), (std::vector<int32_t>{4}));
    // The first frame steps at once and then loads the counter with 2^20. The height must hold at
    // 4 for the next 2^20 - 1 frames and rise to 8 on the one after.
    EXPECT_EQ(voice().step_counter, 1 << 20);
    for (int i = 0; i < (1 << 20) - 1; ++i)
        core.step_envelope(voice());
    EXPECT_EQ(voice().height, 4);
    EXPECT_EQ(heights(1), (std::vector<int32_t>{8}));
}

TEST_F(Envelope, ReleaseStepsDownToSilenceAndStopsTheVoice) {
    // Attack rate 0 reaches full height in 3 frames and the decay target 0x7FFF on the fourth;
    // release rate 0, linear: a step of -8 << 11 a frame.
    core.set_simple_adsr(0, 0x000F, 0x0000);
    key_on();
    heights(4);
    // With an envelope, key off starts the release and the voice plays on until the height reaches
    // 0.
    core.key_off(0);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvRelease);
    // 32767 - 16384 leaves 16383. The second step would give -1, which is clamped to 0 and ends
    // the voice in that frame.
    EXPECT_EQ(heights(2), (std::vector<int32_t>{0x7FFF - 16384, 0}));
    EXPECT_FALSE(voice().playing);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvOff);
}

TEST_F(Envelope, ExplicitCurvesAreCheckedBeforeAnythingChanges) {
    // Bits 0 to 3 of the flags select attack, decay, sustain and release, in the order of the
    // array. Curves that are not selected are not checked.
    struct Case {
        uint32_t flags;
        std::array<uint32_t, 4> curves;
        uint32_t result;
    };
    const Case cases[] = {
        {1, {1, 0, 0, 0}, 0x80420013},              // attack must be even
        {2, {0, 3, 0, 5}, 0},                       // decay 3
        {8, {0, 0, 0, 5}, 0},                       // release 5
        {2, {0, 2, 0, 0}, 0x80420013},              // decay even
        {8, {0, 0, 0, 4}, 0x80420013},              // release even
        {4, {0, 0, 6, 0}, 0x80420013},              // above 5
        {4, {0, 0, 0x80000005, 0}, 0},              // bit 31 ignored in the range check
        {1, {0x80000004, 0, 0, 0}, 0},
        {0, {1, 2, 7, 4}, 0},                       // nothing selected
    };
    for (const Case& c : cases) {
        // An accepted call leaves its voice in the explicit model, so each row needs a new core
        // for the next check to mean anything.
        SasCore fresh;
        EXPECT_EQ(fresh.set_adsr_curves(0, c.flags, c.curves), c.result) << c.flags;
        // Success alone switches the model, even when no curve is selected as in the last row; a
        // refused call leaves the voice as it was.
        EXPECT_EQ(fresh.voices[0].explicit_envelope, c.result == 0);
    }
    SasCore core2;
    EXPECT_EQ(core2.set_adsr_curves(32, 1, {0, 0, 0, 0}), 0x80420010u);
    EXPECT_EQ(core2.set_adsr_rates(32, 1, {0, 0, 0, 0}), 0x80420010u);
    EXPECT_EQ(core2.set_sustain_level(32, 0), 0x80420010u);
    // The height query has no error code to give: for a voice past 31 it answers 0, the same as
    // for a silent one.
    EXPECT_EQ(core2.envelope_height(32), 0u);
}

TEST_F(Envelope, ANegativeRateIsRefusedAndLeavesTheSimpleModel) {
    core.set_simple_adsr(0, 0x1234, 0x5678);
    EXPECT_EQ(core.set_adsr_rates(0, 1, {-1, 0, 0, 0}), 0x80420019u);
    EXPECT_FALSE(voice().explicit_envelope);
    EXPECT_TRUE(voice().simple_envelope);
    // An unselected negative rate is no refusal.
    EXPECT_EQ(core.set_adsr_rates(0, 2, {-1, 77, 0, 0}), 0u);
    // The selected rate is stored, while the -1 in the unselected attack slot does no harm.
    EXPECT_EQ(voice().rates[1], 77);
}

TEST_F(Envelope, TheSimpleWordsConvertToExplicitParameters) {
    core.set_simple_adsr(0, 0, 0);
    // Setting one explicit parameter first converts the simple words and then overwrites just that
    // value. Without the overwrite, the zero words would give a sustain level of 1 << 26.
    EXPECT_EQ(core.set_sustain_level(0, 0x20000000), 0u);
    // The simple attack step of 14336 on the explicit scale: 14336 × 32768 = 0x1C000000.
    EXPECT_EQ(voice().rates[0], 0x1C000000);
    EXPECT_EQ(voice().curves[1], 3);
    EXPECT_EQ(voice().sustain_level, 0x20000000);
    voice().level = 0x12345678;
    // In the explicit model the answer is the level itself, not the height times 32768.
    EXPECT_EQ(core.envelope_height(0), 0x12345678u);

    struct Case {
        uint32_t w1, w2;
        std::array<int64_t, 4> rates;
        std::array<uint8_t, 4> curves;
        int64_t sustain;
    };
    // Row one, word 0x8F3A: attack rate 0x0F with bit 15 set gives curve 2, decay 3 gives
    // 0x80000000 >> 3 = 0x10000000, and sustain 0xA gives (10 + 1) << 26. Decay 0 would be
    // 0x80000000 and is held at 0x7FFFFFFF. The last six rows vary the release in the low six bits
    // of the second word, where bit 5 changes curve 1 to curve 3.
    const Case cases[] = {
        {0x8F3A, 0xC000, {0x02000000, 0x10000000, 0x07000000, 0x10000000}, {2, 3, 3, 1}, int64_t(11) << 26},
        {0x7F00, 0x1FDF, {0, 0x7FFFFFFF, 0, 0}, {0, 3, 0, 1}, int64_t(1) << 26},
        {0x0000, 0x001E, {0x1C000000, 0x7FFFFFFF, 0x1C000000, 0x40000000}, {0, 3, 0, 1}, int64_t(1) << 26},
        {0x0000, 0x001D, {0x1C000000, 0x7FFFFFFF, 0x1C000000, 1}, {0, 3, 0, 1}, int64_t(1) << 26},
        {0x0000, 0x0005, {0x1C000000, 0x7FFFFFFF, 0x1C000000, 0x10000000 >> 5}, {0, 3, 0, 1}, int64_t(1) << 26},
        {0x0000, 0x0020, {0x1C000000, 0x7FFFFFFF, 0x1C000000, 0x7FFFFFFF}, {0, 3, 0, 3}, int64_t(1) << 26},
        {0x0000, 0x0023, {0x1C000000, 0x7FFFFFFF, 0x1C000000, 0x10000000}, {0, 3, 0, 3}, int64_t(1) << 26},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        SasCore fresh;
        fresh.set_simple_adsr(0, c.w1, c.w2);
        fresh.make_envelope_explicit(0);
        EXPECT_EQ(fresh.voices[0].rates, c.rates);
        EXPECT_EQ(fresh.voices[0].curves, c.curves);
        EXPECT_EQ(fresh.voices[0].sustain_level, c.sustain);
    }
    // A voice that never had simple words converts to an attack that covers the whole range in one
    // step, with decay and sustain rates of 0, so it stays at full height until key off.
    SasCore plain;
    plain.make_envelope_explicit(0);
    EXPECT_EQ(plain.voices[0].rates, (std::array<int64_t, 4>{0x40000000, 0, 0, 0x40000000}));
    EXPECT_EQ(plain.voices[0].curves, (std::array<uint8_t, 4>{5, 1, 1, 1}));
    EXPECT_EQ(plain.voices[0].sustain_level, 0x40000000);
}

TEST_F(Envelope, TheExplicitModelWalksAttackDecaySustainAndRelease) {
    // Linear attack of 0x10000000 a frame, exponential decay, linear sustain down, linear release.
    ASSERT_EQ(core.set_adsr_rates(0, 0xF, {0x10000000, 0x08000000, 0x01000000, 0x20000000}), 0u);
    ASSERT_EQ(core.set_adsr_curves(0, 0xF, {0, 3, 1, 1}), 0u);
    ASSERT_EQ(core.set_sustain_level(0, 0x30000000), 0u);
    key_on();
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvAttack);
    heights(3);
    EXPECT_EQ(voice().level, 0x30000000);
    heights(1);
    EXPECT_EQ(voice().level, 0x40000000);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvDecay);
    // 0x40000000 >> 15 is 0x8000, one too many for the height, so it stops at 0x7FFF.
    EXPECT_EQ(voice().height, 0x7FFF);
    // Decay: L += ((0x40000000 - L) × R) >> 32 - (R + 3) / 4 = 0 - 0x02000000 each first step.
    heights(1);
    EXPECT_EQ(voice().level, 0x40000000 - 0x02000000);
    while (voice().envelope_state == halvard::audio::kEnvDecay)
        heights(1);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvSustain);
    // Decay ends on the frame that passes the sustain level, and the level is not pulled back up
    // to it.
    EXPECT_LT(voice().level, 0x30000000);
    // Sustain runs down to 0 and passes to release by itself.
    int frames = 0;
    // From below 0x30000000, steps of 0x01000000 need at most 48 frames. The bound of 100 keeps a
    // sustain that does not end from hanging the test.
    while (voice().envelope_state == halvard::audio::kEnvSustain && frames++ < 100)
        heights(1);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvRelease);
    EXPECT_EQ(voice().level, 0);
    heights(1);
    EXPECT_FALSE(voice().playing);
    EXPECT_EQ(voice().envelope_state, halvard::audio::kEnvOff);
}

TEST_F(Envelope, HeightsStayInRangeForEveryCurve) {
    for (uint8_t curve = 0; curve <= 7; ++curve) {
        SasCore fresh;
        // The conversion writes rates, curves and sustain level itself, so it has to come before
        // the extreme values set below.
        fresh.make_envelope_explicit(0);
        // Stored directly because set_adsr_curves refuses anything above 5 as well as the wrong
        // parity for a phase; the stepping has to cope with 6 and 7 too.
        fresh.voices[0].curves = {curve, curve, curve, curve};
        fresh.voices[0].rates = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
        // A target below zero keeps decay from stopping at a valid level, so the lower clamp is
        // put to work.
        fresh.voices[0].sustain_level = -0x7FFFFFFF;
        fresh.voices[0].address = 0x08800000;
        fresh.voices[0].size = 16;
        fresh.key_on(0);
        for (int i = 0; i < 1000; ++i) {
            fresh.step_envelope(fresh.voices[0]);
            ASSERT_GE(fresh.voices[0].height, 0);
            ASSERT_LE(fresh.voices[0].height, 0x7FFF);
        }
    }
}

}  // namespace
