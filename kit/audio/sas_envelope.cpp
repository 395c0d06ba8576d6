// The ADSR envelopes of the SAS voices. The simple model steps a 15-bit height in the manner
// of the PlayStation SPU envelope from the two ADSR words; the explicit model keeps a 30-bit
// level with four rates, four curves and a sustain level set one by one.

#include <algorithm>

#include "kit/audio/sas_core.h"

namespace halvard::audio {

namespace {

// The explicit model's full level, 2^30. Shifted right by 15 it gives 0x8000, one more than the
// simple model's highest height.
constexpr int64_t kFullLevel = 0x40000000;

// Turns a 7-bit rate number from the ADSR words into an amount per step: the low two bits pick a
// factor from 7 down to 4, and the upper bits say how often to halve it. 0x28 gives (7 << 26) >>
// 10 = 458752. 0x7F stands still, while 0x7E, which would shift down to 0, is held at 1 so that it
// still moves.
int64_t rate_of(uint32_t n) {
    if (n == 0x7F)
        return 0;
    return std::max<int64_t>(1, (int64_t(7 - (n & 3)) << 26) >> (n >> 2));
}

// 64-bit results of products that may not fit: taken wider, then held to the 64-bit range.
int64_t held(__int128 value) {
    const __int128 lo = INT64_MIN, hi = INT64_MAX;
    return static_cast<int64_t>(value < lo ? lo : (value > hi ? hi : value));
}

struct Step {
    int32_t step;
    int32_t cycles;
};

// Shifts below 11 enlarge the step and take one call each; above 11 the step stays at its base
// value and the wait doubles instead. An upward r of 0x30 has shift 12, so it adds 7 every 2
// calls.
Step simple_step(uint32_t r, bool up, bool exponential, int32_t h) {
    const int32_t shift = int32_t((r >> 2) & 0x1F);
    const int32_t base = up ? 7 - int32_t(r & 3) : int32_t(r & 3) - 8;
    int32_t step = base * (1 << std::max(0, 11 - shift));
    int32_t cycles = shift > 11 ? 1 << (shift - 11) : 1;
    if (exponential && up && h > 0x6000)
        cycles *= 4;
    // An exponential fall shrinks with the height: at 0x4000 the step is halved.
    if (exponential && !up)
        step = int32_t(int64_t(step) * h / 32768);
    // The scaling above truncates to 0 at small heights; without this the fall would stall before
    // reaching its target.
    if (step == 0)
        step = up ? 1 : -1;
    return {step, cycles};
}

}  // namespace

// State, height and counter stay as they are, so a sounding voice carries on from its present
// height with the new words.
void SasCore::set_simple_adsr(uint32_t voice, uint32_t word1, uint32_t word2) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.word1 = word1 & 0xFFFF;
    v.word2 = word2 & 0xFFFF;
    v.simple_envelope = true;
    v.explicit_envelope = false;
}

// Indexes the voices unchecked, so callers test the number first. A voice that is already explicit
// keeps its values, which lets the setters change one item at a time.
void SasCore::make_envelope_explicit(uint32_t voice) {
    SasVoice& v = voices[voice];
    if (v.explicit_envelope)
        return;
    v.explicit_envelope = true;
    // With no ADSR words to convert, curve 5 jumps to full level in one step, decay holds there at
    // rate 0, and release removes the whole level in one step.
    if (!v.simple_envelope) {
        v.rates = {kFullLevel, 0, 0, kFullLevel};
        v.curves = {5, 1, 1, 1};
        v.sustain_level = kFullLevel;
        return;
    }
    const uint32_t w1 = v.word1, w2 = v.word2;
    v.rates[0] = rate_of((w1 >> 8) & 0x7F);
    v.curves[0] = (w1 & 0x8000) ? 2 : 0;
    const uint32_t decay = (w1 >> 4) & 0xF;
    // Curve 3 takes off about level * rate / 2^32 per step, so a decay of 4, giving 0x08000000,
    // removes 1/32 of the level each time.
    v.rates[1] = decay == 0 ? 0x7FFFFFFF : int64_t(0x80000000u >> decay);
    v.curves[1] = 3;
    v.sustain_level = int64_t((w1 & 0xF) + 1) << 26;
    const uint32_t n = (w2 >> 6) & 0x7F;
    if ((w2 & 0xC000) == 0xC000)
        v.rates[2] = n == 0x7F ? 0 : std::max<int64_t>(1, (int64_t(7 - (n & 3)) << 24) >> (n >> 2));
    else
        v.rates[2] = rate_of(n);
    v.curves[2] = uint8_t((w2 >> 14) & 3);
    const uint32_t release = w2 & 0x1F;
    if (release == 31)
        v.rates[3] = 0;
    else if (w2 & 0x20)
        v.rates[3] = release == 0 ? 0x7FFFFFFF : int64_t(0x80000000u >> release);
    else
        v.rates[3] = release == 30 ? 0x40000000 : (release == 29 ? 1 : int64_t(0x10000000u >> release));
    v.curves[3] = (w2 & 0x20) ? 3 : 1;
}

uint32_t SasCore::set_adsr_rates(uint32_t voice, uint32_t flags, const std::array<int32_t, 4>& rates) {
    if (voice >= kSasVoices)
        return kSasInvalidVoice;
    // Everything selected is checked before anything is written, so a refused call leaves the
    // voice as it was, still on its simple envelope if it had one.
    for (int i = 0; i < 4; ++i)
        if ((flags >> i & 1) && rates[size_t(i)] < 0)
            return kSasInvalidRate;
    make_envelope_explicit(voice);
    for (int i = 0; i < 4; ++i)
        if (flags >> i & 1)
            voices[voice].rates[size_t(i)] = rates[size_t(i)];
    return 0;
}

uint32_t SasCore::set_adsr_curves(uint32_t voice, uint32_t flags, const std::array<uint32_t, 4>& curves) {
    if (voice >= kSasVoices)
        return kSasInvalidVoice;
    for (int i = 0; i < 4; ++i) {
        if (!(flags >> i & 1))
            continue;
        const uint32_t c = curves[size_t(i)];
        const bool odd = (c & 1) != 0;
        // Curves run from 0 to 5. The rising ones are even and the falling ones odd, apart from 5,
        // which sets the level directly; attack takes even numbers, decay and release odd ones,
        // sustain either.
        if ((c & 0x7FFFFFFEu) > 5 || (i == 0 && odd) || ((i == 1 || i == 3) && !odd))
            return kSasInvalidCurve;
    }
    make_envelope_explicit(voice);
    for (int i = 0; i < 4; ++i)
        if (flags >> i & 1)
            voices[voice].curves[size_t(i)] = uint8_t(curves[size_t(i)]);
    return 0;
}

uint32_t SasCore::set_sustain_level(uint32_t voice, int32_t level) {
    if (voice >= kSasVoices)
        return kSasInvalidVoice;
    make_envelope_explicit(voice);
    voices[voice].sustain_level = level;
    return 0;
}

uint32_t SasCore::envelope_height(uint32_t voice) const {
    if (voice >= kSasVoices)
        return 0;
    const SasVoice& v = voices[voice];
    if (v.explicit_envelope)
        return static_cast<uint32_t>(v.level);
    // Brings the 15-bit height to the explicit model's scale: 0x7FFF becomes 0x3FFF8000.
    return static_cast<uint32_t>(v.height) * 32768u;
}

void SasCore::start_envelope(SasVoice& v) {
    const bool switched_off = sas_switches().no_envelope;
    if (v.explicit_envelope && !switched_off) {
        v.envelope_state = kEnvAttack;
        v.level = 0;
        v.height = 0;
    } else if (v.simple_envelope && !switched_off) {
        v.envelope_state = kEnvAttack;
        v.height = 0;
    } else {
        v.envelope_state = kEnvSustain;
        v.height = 0x7FFF;
    }
    // At 0 the counter lets the very next call take a step.
    v.step_counter = 0;
}

void SasCore::release_envelope(SasVoice& v) {
    if ((v.simple_envelope || v.explicit_envelope) && !sas_switches().no_envelope) {
        v.envelope_state = kEnvRelease;
        // Drops what is left of a slow sustain wait, which can be over a million calls, so the
        // release begins at once.
        v.step_counter = 0;
        return;
    }
    v.playing = false;
    v.envelope_state = kEnvOff;
    v.height = 0;
}

void SasCore::step_envelope(SasVoice& v) {
    if (v.envelope_state == kEnvOff || sas_switches().no_envelope)
        return;
    if (v.explicit_envelope)
        step_explicit_envelope(v);
    else if (v.simple_envelope)
        step_simple_envelope(v);
}

void SasCore::step_simple_envelope(SasVoice& v) {
    if (--v.step_counter > 0)
        return;
    take_simple_step(v);
}

void SasCore::take_simple_step(SasVoice& v) {
    const uint32_t w1 = v.word1, w2 = v.word2;
    const int32_t h = v.height;
    // Stores the clamped height but returns the unclamped sum, which the cases compare with their
    // end points.
    auto apply = [&](Step s) {
        v.step_counter = s.cycles;
        v.height = std::clamp(h + s.step, 0, 0x7FFF);
        return h + s.step;
    };
    switch (v.envelope_state) {
    case kEnvAttack:
        if (apply(simple_step((w1 >> 8) & 0x7F, true, (w1 & 0x8000) != 0, h)) >= 0x7FFF) {
            v.envelope_state = kEnvDecay;
            v.height = 0x7FFF;
            v.step_counter = 0;
        }
        break;
    case kEnvDecay: {
        // Sustain level 0 gives 0x800 and 8 gives 0x4800; the cap makes 15 land on 0x7FFF instead
        // of 0x8000.
        const int32_t target = std::min<int32_t>(int32_t(w1 & 0xF) * 2048, 0x77FF) + 0x800;
        if (std::min(apply(simple_step(((w1 >> 4) & 0xF) * 4, false, true, h)), 0x7FFF) <= target) {
            v.envelope_state = kEnvSustain;
            v.height = target;
            v.step_counter = 0;
        }
        break;
    }
    case kEnvSustain:
        apply(simple_step((w2 >> 6) & 0x7F, (w2 & 0x4000) == 0, (w2 & 0x8000) != 0, h));
        break;
    case kEnvRelease:
        if (apply(simple_step((w2 & 0x1F) * 4, false, (w2 & 0x20) != 0, h)) < 1) {
            v.envelope_state = kEnvOff;
            v.height = 0;
            v.playing = false;
        }
        break;
    default:
        v.height = std::clamp(h, 0, 0x7FFF);
        v.step_counter = 1;
        break;
    }
}

void SasCore::step_explicit_envelope(SasVoice& v) {
    // An off voice has state 0, which wraps to a huge index and is turned away by the next test.
    const size_t phase = size_t(v.envelope_state - 1);
    if (phase > 3)
        return;
    const int64_t rate = v.rates[phase];
    int64_t l = v.level;
    switch (v.curves[phase]) {
    case 0: l = held(__int128(l) + rate); break;
    case 1: l = held(__int128(l) - rate); break;
    case 2: l = held(__int128(l) + (l < 0x30000001 ? rate : rate / 4)); break;
    case 3: l = held(__int128(l) + ((__int128(kFullLevel - __int128(l)) * rate) >> 32) - (__int128(rate) + 3) / 4); break;
    case 4: l = held(__int128(l) + ((__int128(kFullLevel - __int128(l)) * rate) >> 32) + 0x4000); break;
    case 5: l = rate; break;
    default: break;
    }
    switch (v.envelope_state) {
    case kEnvAttack:
        if (uint64_t(l) >= uint64_t(kFullLevel)) {
            l = std::min(l, kFullLevel);
            v.envelope_state = kEnvDecay;
        }
        break;
    case kEnvDecay:
        if (l < v.sustain_level)
            v.envelope_state = kEnvSustain;
        break;
    case kEnvSustain:
        // A sustain that has fallen to zero passes to release, whose own test is the one that
        // stops the voice.
        if (l <= 0) {
            l = 0;
            v.envelope_state = kEnvRelease;
        }
        l = std::min(l, kFullLevel);
        break;
    case kEnvRelease:
        if (l <= 0) {
            l = 0;
            v.envelope_state = kEnvOff;
            v.playing = false;
        }
        break;
    default: break;
    }
    v.level = l;
    // Keeps the height in step with the level, so a later set_simple_adsr resumes from the right
    // place.
    v.height = int32_t(std::clamp<int64_t>(l >> 15, 0, 0x7FFF));
}

}  // namespace halvard::audio
