#pragma once
// The host model of the PSP's SAS synthesiser: 32 voices that each play VAG (PlayStation
// ADPCM), 16-bit PCM or noise from guest memory at their own pitch, shaped by an ADSR envelope
// (sas_envelope.cpp), mixed to stereo with dry and effect-send volumes, with one reverb on the
// effect sends. The SAS module keeps one core per guest handle and renders a grain at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/audio/sas_reverb.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::audio {

constexpr uint32_t kSasVoices = 32;
constexpr uint32_t kSasInvalidGrain = 0x80420001;
constexpr uint32_t kSasInvalidOutputMode = 0x80420003;
constexpr uint32_t kSasInvalidVoice = 0x80420010;
constexpr uint32_t kSasInvalidCurve = 0x80420013;
constexpr uint32_t kSasInvalidRate = 0x80420019;

enum EnvelopeState : int32_t { kEnvOff = 0, kEnvAttack = 1, kEnvDecay = 2, kEnvSustain = 3, kEnvRelease = 4 };

struct SasVoice {
    uint32_t address = 0;
    uint32_t size = 0;
    bool loop = false;
    bool pcm = false;
    bool noise = false;
    uint32_t noise_clock = 0;
    int32_t noise_timer = 0;
    uint16_t noise_register = 1;
    uint32_t pitch = 0x1000;
    int32_t left = 0x1000, right = 0x1000, effect_left = 0, effect_right = 0;
    bool playing = false;
    bool paused = false;
    uint32_t read_offset = 0;
    uint32_t loop_offset = 0;
    int32_t block_index = 28;
    uint32_t phase = 0;
    int32_t s1 = 0, s2 = 0;
    std::array<int16_t, 28> decoded{};
    int16_t previous = 0, current = 0;
    bool ended = false;
    bool primed = false;
    // Envelope.
    bool simple_envelope = false;
    uint32_t word1 = 0, word2 = 0;
    int32_t envelope_state = kEnvOff;
    int32_t height = 0;
    int32_t step_counter = 0;
    bool explicit_envelope = false;
    std::array<int64_t, 4> rates{};
    std::array<uint8_t, 4> curves{};
    int64_t sustain_level = 0;
    int64_t level = 0;
};

// The process's switches, read once from the environment on first use.
struct SasSwitches {
    bool no_envelope = false;   // SKELDA_SAS_NO_ENV
    bool no_reverb = false;     // SKELDA_NO_REVERB
    bool clamp_each = false;    // SKELDA_SAS_CLAMP_EACH
    bool trace_audio = false;   // SKELDA_TRACE_AUDIO: the per-second [sas] line and key-on count
};
SasSwitches& sas_switches();

class SasCore {
public:
    void init(uint32_t grain, uint32_t voices, uint32_t output_mode);
    void set_voice(uint32_t voice, uint32_t address, uint32_t size, bool loop);
    void set_voice_pcm(uint32_t voice, uint32_t address, uint32_t size, int32_t loop_position);
    void set_noise(uint32_t voice, uint32_t clock);
    void set_pitch(uint32_t voice, uint32_t pitch);
    void set_volume(uint32_t voice, int32_t left, int32_t right, int32_t effect_left, int32_t effect_right);
    uint32_t set_grain(uint32_t grain);
    uint32_t set_output_mode(uint32_t mode);
    void set_reverb_volume(int32_t left, int32_t right);
    void set_reverb_switches(bool dry, bool wet);
    void set_pause(uint32_t mask, bool paused);
    void key_on(uint32_t voice);
    void key_off(uint32_t voice);
    uint32_t end_flag() const;
    uint32_t pause_flags() const;
    // Renders frames of interleaved stereo into out (2 × frames samples).
    void render(const corvane::GuestMemory& memory, int16_t* out, size_t frames);
    // One voice's frames of one render, into the dry mix and the effect send.
    void render_voice(const corvane::GuestMemory& memory, SasVoice& voice, size_t frames, bool reverb_active,
                      const SasSwitches& switches);

    // Envelopes.
    void set_simple_adsr(uint32_t voice, uint32_t word1, uint32_t word2);
    uint32_t set_adsr_rates(uint32_t voice, uint32_t flags, const std::array<int32_t, 4>& rates);
    uint32_t set_adsr_curves(uint32_t voice, uint32_t flags, const std::array<uint32_t, 4>& curves);
    uint32_t set_sustain_level(uint32_t voice, int32_t level);
    uint32_t envelope_height(uint32_t voice) const;
    void make_envelope_explicit(uint32_t voice);
    void step_envelope(SasVoice& voice);
    void step_explicit_envelope(SasVoice& voice);
    void step_simple_envelope(SasVoice& voice);
    // The simple step once its counter has run out.
    void take_simple_step(SasVoice& voice);
    void start_envelope(SasVoice& voice);
    void release_envelope(SasVoice& voice);

    // Decodes the VAG block at the voice's read offset (ends the voice when there is none).
    void decode_vag_block(const corvane::GuestMemory& memory, SasVoice& voice);
    int16_t fetch(const corvane::GuestMemory& memory, SasVoice& voice);

    uint32_t grain = 256;
    uint32_t max_voices = kSasVoices;
    uint32_t output_mode = 0;
    std::array<SasVoice, kSasVoices> voices{};
    std::vector<int32_t> dry;
    std::vector<int32_t> send;
    std::vector<int32_t> reverb_out;
    SasReverb reverb;
    int32_t reverb_volume_left = 0, reverb_volume_right = 0;
    bool dry_on = true;
    bool wet_on = false;
};

// The core of a guest handle, made with defaults on first use. At most 16 cores are kept;
// a further new handle gets a throwaway fresh core that keeps nothing.
SasCore& sas_core(uint32_t handle);
// Tests only: forgets every core.
void reset_sas_cores();

// The render trace's per-second figures (SKELDA_TRACE_AUDIO), shared by every core.
struct SasTrace {
    uint64_t frames = 0;
    int peak = 0;
    uint32_t voices = 0;
    uint64_t key_ons = 0;
    uint64_t clipped = 0;
    int reverb = 0;
    uint64_t reverb_us = 0;
};
SasTrace& sas_trace();

}  // namespace halvard::audio
