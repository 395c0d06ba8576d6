/*
 * Renders stereo blocks from a set of voices kept per guest handle. The setters, key_on and
 * key_off only change the voice records, and render does the sound work. Sampled voices draw on
 * fetch, which decodes VAG blocks as they are needed, and are resampled by pitch; noise voices
 * step a shift register. Each voice is scaled by its envelope and added to 32-bit buffers, the
 * reverb's return is added after them, and the sum is clamped to 16 bits. A voice's source must be
 * set before key_on, which decides from it whether the voice can play. The switches and trace
 * counters are shared by all cores.
 */
#include "kit/audio/sas_core.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "kit/hle/hle_helpers.h"
#include "kit/settings/env.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace halvard::audio {

namespace {

// Prediction weights in 64ths for the last sample and the one before it, indexed by a block's
// filter number. Filter 1 predicts 60/64 of the last sample.
constexpr int32_t kFirst[5] = {0, 60, 115, 98, 122};
constexpr int32_t kSecond[5] = {0, 0, -52, -55, -60};
constexpr size_t kMaxCores = 16;

int32_t clamp16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }
// 4096 is full volume, as the mix shifts right by 12 after multiplying; a negative volume inverts
// the signal.
int32_t clamp_volume(int32_t v) { return std::clamp(v, -4096, 4096); }

// The low two clock bits set how much the timer loses per frame (4 to 7), the upper four how far
// the period is halved. Clock 0x3F gives period 0x20000 >> 15 = 4: a timer of 0 falls to -7, and
// two periods bring it to 1. Two are enough even there, so the timer never stays negative, and the
// register shifts at most once a frame.
void step_noise(SasVoice& v) {
    v.noise_timer -= 4 + int32_t(v.noise_clock & 3);
    if (v.noise_timer >= 0)
        return;
    const uint32_t r = v.noise_register;
    const uint32_t feedback = ((r >> 15) ^ (r >> 12) ^ (r >> 11) ^ (r >> 10)) & 1;
    // The final flip of the low bit lets a register of 0 get going: it becomes 1 instead of
    // staying at 0.
    v.noise_register = static_cast<uint16_t>(((r << 1) | feedback) ^ 1);
    const int32_t period = int32_t(0x20000u >> (v.noise_clock >> 2));
    v.noise_timer += period;
    if (v.noise_timer < 0)
        v.noise_timer += period;
}

void stop(SasVoice& v) {
    v.playing = false;
    v.envelope_state = kEnvOff;
    v.height = 0;
}

}  // namespace

// The environment is read on the first call only; changing it later has no effect.
SasSwitches& sas_switches() {
    static SasSwitches switches{env_set("SAS_NO_ENV"), env_set("NO_REVERB"), env_set("SAS_CLAMP_EACH"),
                                env_set("TRACE_AUDIO")};
    return switches;
}

SasTrace& sas_trace() {
    static SasTrace trace;
    return trace;
}

// Out-of-range values are replaced here, not refused: a grain outside 1 to 2048 becomes 256 and a
// voice count of 0 becomes 1. All voices and the reverb start afresh, with the dry signal on and
// the wet one off.
void SasCore::init(uint32_t new_grain, uint32_t voice_count, uint32_t mode) {
    grain = (new_grain >= 1 && new_grain <= 2048) ? new_grain : 256;
    max_voices = voice_count == 0 ? 1 : std::min(voice_count, kSasVoices);
    output_mode = mode;
    voices.fill(SasVoice{});
    reverb = SasReverb{};
    reverb_volume_left = reverb_volume_right = 0;
    dry_on = true;
    wet_on = false;
}

// Sizes are cut to whole 16-byte blocks, so 0x2F becomes 0x20. The read position is left alone;
// key_on is what takes the voice back to the start.
void SasCore::set_voice(uint32_t voice, uint32_t address, uint32_t size, bool loop) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.address = address;
    v.size = size & ~0xFu;
    v.loop = loop;
    v.pcm = false;
    v.noise = false;
    v.loop_offset = 0;
    v.ended = address == 0 || size < 16;
}

// A negative loop_position makes the voice play once. The size is in bytes, so less than one
// 2-byte sample leaves nothing to play.
void SasCore::set_voice_pcm(uint32_t voice, uint32_t address, uint32_t size, int32_t loop_position) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.address = address;
    v.size = size;
    v.loop = loop_position >= 0;
    v.pcm = true;
    v.noise = false;
    v.loop_offset = 0;
    v.ended = address == 0 || size < 2;
}

// Noise needs no guest data, so the voice is never ended for lack of it.
void SasCore::set_noise(uint32_t voice, uint32_t clock) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.noise = true;
    v.pcm = false;
    v.noise_clock = clock & 0x3F;
    v.ended = false;
}

// A pitch of 4096 steps one sample per frame and 0x4000 four. The sample buffer in render_frames
// is sized for this cap, so raising it means raising kChunkSamples as well.
void SasCore::set_pitch(uint32_t voice, uint32_t pitch) {
    if (voice < kSasVoices)
        voices[voice].pitch = std::min<uint32_t>(pitch, 0x4000);
}

void SasCore::set_volume(uint32_t voice, int32_t left, int32_t right, int32_t effect_left, int32_t effect_right) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.left = clamp_volume(left);
    v.right = clamp_volume(right);
    v.effect_left = clamp_volume(effect_left);
    v.effect_right = clamp_volume(effect_right);
}

// Stricter than init: 96 is accepted, 100 is not a multiple of 32 and is refused. A refused value
// leaves the current grain in place.
uint32_t SasCore::set_grain(uint32_t value) {
    if (value < 64 || value > 2048 || value % 32 != 0)
        return kSasInvalidGrain;
    grain = value;
    return 0;
}

uint32_t SasCore::set_output_mode(uint32_t mode) {
    if (mode > 1)
        return kSasInvalidOutputMode;
    output_mode = mode;
    return 0;
}

void SasCore::set_reverb_volume(int32_t left, int32_t right) {
    reverb_volume_left = clamp_volume(left);
    reverb_volume_right = clamp_volume(right);
}

void SasCore::set_reverb_switches(bool dry, bool wet) {
    dry_on = dry;
    wet_on = wet;
}

// Bit i of the mask selects voice i; voices whose bit is clear keep their pause state.
void SasCore::set_pause(uint32_t mask, bool paused) {
    for (uint32_t i = 0; i < kSasVoices; ++i)
        if (mask & (1u << i))
            voices[i].paused = paused;
}

// Restarts the voice from its first sample. A block index of 28 means the decoded block is used
// up, so the first fetch decodes a new one, and clearing primed makes render load two fresh
// samples. A voice without enough data doesn't start, so end_flag reports it at once.
void SasCore::key_on(uint32_t voice) {
    if (voice >= kSasVoices)
        return;
    SasVoice& v = voices[voice];
    v.read_offset = 0;
    v.loop_offset = 0;
    v.phase = 0;
    v.block_index = 28;
    v.s1 = v.s2 = 0;
    v.previous = v.current = 0;
    v.ended = !v.noise && (v.address == 0 || v.size < (v.pcm ? 2u : 16u));
    v.noise_timer = 0;
    v.primed = false;
    v.paused = false;
    v.playing = !v.ended;
    start_envelope(v);
    if (sas_switches().trace_audio)
        ++sas_trace().key_ons;
}

// Only starts the release: the voice goes on sounding until its envelope or its data ends. A voice
// that isn't playing is left untouched.
void SasCore::key_off(uint32_t voice) {
    if (voice < kSasVoices && voices[voice].playing)
        release_envelope(voices[voice]);
}

uint32_t SasCore::end_flag() const {
    uint32_t flags = 0;
    for (uint32_t i = 0; i < kSasVoices; ++i)
        if (!voices[i].playing)
            flags |= 1u << i;
    return flags;
}

uint32_t SasCore::pause_flags() const {
    uint32_t flags = 0;
    for (uint32_t i = 0; i < kSasVoices; ++i)
        if (voices[i].paused)
            flags |= 1u << i;
    return flags;
}

// Decodes one 16-byte block into 28 samples and chooses where the next one is read. Byte 0 holds
// the filter and shift, byte 1 the flags: 4 marks the loop start, 1 the last block, and 2 together
// with 1 a jump back to the loop start. A flags byte of 7 ends the voice without playing its
// block.
void SasCore::decode_vag_block(const corvane::GuestMemory& memory, SasVoice& v) {
    const uint8_t* block = nullptr;
    // The sum is taken in 64 bits so that a large offset can't wrap round and pass the check.
    if (uint64_t(v.read_offset) + 16 <= v.size)
        block = memory.raw_pointer(v.address + v.read_offset, 16);
    if (!block || block[1] == 7) {
        v.ended = true;
        return;
    }
    const uint8_t header = block[0];
    const uint8_t flags = block[1];
    if (flags & 4)
        v.loop_offset = v.read_offset;
    // The tables have five entries, so a filter number above 4 falls back to 0, which predicts
    // nothing.
    const int filter = header > 0x4F ? 0 : header >> 4;
    int shift = header & 0xF;
    if (shift > 12)
        shift = 9;
    const int32_t first = kFirst[filter];
    const int32_t second = kSecond[filter];
    // The block's bytes and the samples in locals: stores through the voice could otherwise
    // alias the guest bytes (a char pointer) and force a reload of each.
    std::array<uint8_t, 14> bytes;
    std::memcpy(bytes.data(), block + 2, bytes.size());
    std::array<int16_t, 28> out;
    int32_t s1 = v.s1, s2 = v.s2;
    // Both terms fit in 32 bits: |raw| < 2^15 and |s1 * first + s2 * second| < 2^23.
    const auto step = [&](uint32_t nibble) {
        // Moving the nibble to the top of 16 bits gives it its sign: 0xF becomes -4096, and with a
        // shift of 12 ends as -1.
        const int32_t raw = int16_t(uint16_t(nibble << 12));
        const int32_t sample = std::clamp((raw >> shift) + ((s1 * first + s2 * second) >> 6), -32768, 32767);
        s2 = s1;
        s1 = sample;
        return int16_t(sample);
    };
    for (size_t i = 0; i < 14; ++i) {
        // The low nibble is the earlier sample; since each sample predicts the next, the order
        // can't be swapped.
        out[2 * i] = step(bytes[i] & 0xFu);
        out[2 * i + 1] = step(uint32_t(bytes[i]) >> 4);
    }
    v.decoded = out;
    v.s1 = s1;
    v.s2 = s2;
    v.block_index = 0;
    // A final block sets the offset to the size, so its 28 samples still play and the next decode
    // finds nothing and ends the voice. Without that flag, a looping voice goes back when no whole
    // block follows: with size 48, the block at 32 gives 64 > 48 and jumps, while the one at 16
    // gives 48 and goes on to 32.
    const uint32_t old = v.read_offset;
    if (flags & 1)
        v.read_offset = (flags & 2) ? v.loop_offset : v.size;
    else if (v.loop && uint64_t(old) + 32 > v.size)
        v.read_offset = v.loop_offset;
    else
        v.read_offset = old + 16;
}

// Returns the voice's next sample, or 0 once it has ended. The call that discovers the end already
// returns 0 and sets ended, which render_frames relies on to find the frame where the voice stops.
int16_t SasCore::fetch(const corvane::GuestMemory& memory, SasVoice& v) {
    if (v.ended)
        return 0;
    if (v.pcm) {
        if (uint64_t(v.read_offset) + 2 > v.size) {
            if (!v.loop) {
                v.ended = true;
                return 0;
            }
            v.read_offset = 0;
        }
        // An unreadable address gives silence, but the position still advances, so the voice keeps
        // its timing and reaches its end.
        const uint8_t* at = memory.raw_pointer(v.address + v.read_offset, 2);
        v.read_offset += 2;
        return at ? int16_t(uint16_t(at[0] | (at[1] << 8))) : 0;
    }
    if (v.block_index >= 28) {
        decode_vag_block(memory, v);
        if (v.ended)
            return 0;
    }
    return v.decoded[size_t(v.block_index++)];
}

namespace {

// Frames a voice renders at most between two refills of its decoded samples: at the highest
// pitch (4 samples a frame) these take kChunkSamples.
constexpr size_t kChunkFrames = 512;
// The phase stays below 4096 between frames, so a chunk needs at most (4095 + 512 * 0x4000) >> 12
// = 2048 samples, one less than the buffer holds.
constexpr size_t kChunkSamples = kChunkFrames * 4 + 1;

// One voice's frames with its hot state in locals: the mix buffers are int32 arrays the
// compiler must otherwise assume may alias the voice's own fields (its height, envelope
// counter, read position), reloading them after every store. The locals go back to the voice
// around the rare calls that read or change it (an envelope step). The samples a stretch of
// frames will step through are fetched ahead into a local buffer, exactly those and in order,
// so the voice's read state ends as if fetched one by one; a voice whose envelope ends it
// early only leaves samples fetched that its next key-on starts over from anyway.
template <bool kSend, bool kClampEach>
void render_frames(SasCore& core, const corvane::GuestMemory& memory, SasVoice& v, int32_t* d, int32_t* e,
                   size_t frames, bool envelopes) {
    const int32_t left = v.left, right = v.right, effect_left = v.effect_left, effect_right = v.effect_right;
    const uint32_t pitch = v.pitch;
    const bool explicit_envelope = v.explicit_envelope;
    const bool simple_envelope = v.simple_envelope;
    int32_t height = v.height, state = v.envelope_state, counter = v.step_counter;
    // Must run before anything that reads the envelope from the voice, and before leaving the
    // function, or the steps counted in the locals are lost.
    const auto put_envelope = [&] {
        v.height = height;
        v.envelope_state = state;
        v.step_counter = counter;
    };
    // Steps the envelope (if it runs), mixes sample s into frame j; false once the envelope
    // has ended the voice.
    const auto mix = [&](size_t j, int32_t s) {
        bool playing = true;
        if (envelopes && state != kEnvOff) {
            if (explicit_envelope || (simple_envelope && --counter <= 0)) {
                put_envelope();
                if (explicit_envelope)
                    core.step_explicit_envelope(v);
                else
                    core.take_simple_step(v);
                height = v.height;
                state = v.envelope_state;
                counter = v.step_counter;
                playing = v.playing;
            }
        }
        // The height is a 15-bit fraction, so 0x4000 halves the sample. The send shifts by 13
        // where the dry mix shifts by 12, so a full effect volume sends half the level.
        const int32_t value = (s * height) >> 15;
        d[2 * j] += (value * left) >> 12;
        d[2 * j + 1] += (value * right) >> 12;
        if constexpr (kSend) {
            e[2 * j] += (value * effect_left) >> 13;
            e[2 * j + 1] += (value * effect_right) >> 13;
        }
        if constexpr (kClampEach) {
            d[2 * j] = clamp16(d[2 * j]);
            d[2 * j + 1] = clamp16(d[2 * j + 1]);
        }
        return playing;
    };

    if (v.noise) {
        for (size_t j = 0; j < frames; ++j) {
            step_noise(v);
            if (!mix(j, int16_t(v.noise_register)))
                break;
        }
        put_envelope();
        return;
    }

    uint32_t phase = v.phase;
    int32_t previous = v.previous, current = v.current;
    std::array<int16_t, kChunkSamples> samples;
    const bool counted = envelopes && simple_envelope && !explicit_envelope;
    bool playing = true;
    for (size_t done = 0; done < frames && playing; done += kChunkFrames) {
        const size_t n = std::min(frames - done, kChunkFrames);
        // Counts the whole samples the phase will cross in this chunk: phase 2048 and pitch 6144
        // over 512 frames give 3147776 >> 12 = 768. It has to agree with the steps advance takes,
        // which read exactly this many.
        const size_t needed = size_t((uint64_t(phase) + uint64_t(n) * pitch) >> 12);
        // The fetch after which the voice has ended (0: ended already); past the chunk if never.
        size_t ended_after = v.ended ? 0 : needed + 1;
        for (size_t k = 0; k < needed;) {
            if (!v.pcm && !v.ended && v.block_index < 28) {
                // The rest of the decoded block at once.
                const size_t count = std::min(needed - k, size_t(28 - v.block_index));
                std::memcpy(&samples[k], &v.decoded[size_t(v.block_index)], count * sizeof(int16_t));
                v.block_index += int32_t(count);
                k += count;
            } else {
                // For a VAG voice this call decodes the next block and returns its first sample;
                // the copy above then takes the other 27. After the end it fills the rest of the
                // buffer with zeros.
                samples[k++] = core.fetch(memory, v);
                if (v.ended && ended_after > k)
                    ended_after = k;
            }
        }
        size_t taken = 0;
        // One frame's step through the samples; true when the voice ended there, its place kept.
        auto advance = [&] {
            // The phase moves after the frame is mixed, so the voice's very first frame is its
            // first sample, unblended.
            phase += pitch;
            while (phase >= 4096) {
                phase -= 4096;
                previous = current;
                current = samples[taken++];
            }
            if (taken < ended_after)
                return false;
            // The order matters: stop clears the height and envelope state, and storing the locals
            // after it would bring the old values back.
            put_envelope();
            stop(v);
            v.phase = phase;
            v.previous = int16_t(previous);
            v.current = int16_t(current);
            return true;
        };
        for (size_t j = 0; j < n;) {
            // A run of frames in which the envelope takes no step, so the height holds.
            size_t run = 0;
            if (!envelopes || state == kEnvOff || (!explicit_envelope && !simple_envelope))
                run = n - j;
            else if (counted && counter > 1)
                run = std::min(n - j, size_t(counter - 1));
            // The run stops one frame short of the step. With a counter of 5, four frames are
            // mixed at a steady height and leave 1; the next frame's mix brings it to 0 and steps
            // the envelope.
            if (counted && state != kEnvOff)
                counter -= int32_t(run);
            const int32_t scale = height;
            int32_t* dj = d + 2 * (done + j);
            int32_t* ej = kSend ? e + 2 * (done + j) : nullptr;
            for (size_t k = 0; k < run; ++k) {
                // Blends the two samples linearly by the phase: from 100 to 200 at phase 1024 of
                // 4096 gives 125.
                const int32_t sample = previous + (((current - previous) * int32_t(phase)) >> 12);
                const int32_t value = (sample * scale) >> 15;
                dj[2 * k] += (value * left) >> 12;
                dj[2 * k + 1] += (value * right) >> 12;
                if constexpr (kSend) {
                    ej[2 * k] += (value * effect_left) >> 13;
                    ej[2 * k + 1] += (value * effect_right) >> 13;
                }
                if constexpr (kClampEach) {
                    dj[2 * k] = clamp16(dj[2 * k]);
                    dj[2 * k + 1] = clamp16(dj[2 * k + 1]);
                }
                if (advance())
                    return;
            }
            j += run;
            if (j == n)
                break;
            // The frame whose envelope steps.
            const int32_t sample = previous + (((current - previous) * int32_t(phase)) >> 12);
            // The frame in which the envelope ends the voice is still mixed, at the height the
            // step left, and its place still advances before the loop stops.
            playing = mix(done + j, sample);
            ++j;
            if (advance())
                return;
            if (!playing)
                break;
        }
    }
    put_envelope();
    v.phase = phase;
    v.previous = int16_t(previous);
    v.current = int16_t(current);
}

}  // namespace

// Picks the version of the loop once per voice, so the frames don't test these switches. The send
// buffer is sized only while the reverb is active, so the versions without a send must not write
// to it.
void SasCore::render_voice(const corvane::GuestMemory& memory, SasVoice& v, size_t frames, bool reverb_active,
                           const SasSwitches& sw) {
    int32_t* d = dry.data();
    int32_t* e = send.data();
    const bool envelopes = !sw.no_envelope;
    if (reverb_active)
        sw.clamp_each ? render_frames<true, true>(*this, memory, v, d, e, frames, envelopes)
                      : render_frames<true, false>(*this, memory, v, d, e, frames, envelopes);
    else
        sw.clamp_each ? render_frames<false, true>(*this, memory, v, d, e, frames, envelopes)
                      : render_frames<false, false>(*this, memory, v, d, e, frames, envelopes);
}

// Writes 2 * frames samples to out. Voices from max_voices up are not rendered, and a paused voice
// is skipped whole, so it resumes where it stood.
void SasCore::render(const corvane::GuestMemory& memory, int16_t* out, size_t frames) {
    const SasSwitches& sw = sas_switches();
    SasTrace& trace = sas_trace();
    dry.assign(2 * frames, 0);
    const bool reverb_active = reverb.type() >= 1 && !sw.no_reverb;
    if (reverb_active)
        send.assign(2 * frames, 0);
    if (sw.trace_audio) {
        const uint32_t ended = end_flag();
        uint32_t playing = 0;
        for (uint32_t i = 0; i < max_voices; ++i)
            playing += (ended >> i & 1) ? 0 : 1;
        trace.voices = std::max(trace.voices, playing);
    }
    for (uint32_t i = 0; i < max_voices; ++i) {
        SasVoice& v = voices[i];
        if (!v.playing || v.paused)
            continue;
        // Interpolation needs two neighbouring samples before the first frame. This waits until
        // the voice is first rendered after key_on, so a voice paused before then has read nothing
        // yet.
        if (!v.primed && !v.noise) {
            v.primed = true;
            v.previous = fetch(memory, v);
            v.current = fetch(memory, v);
        }
        render_voice(memory, v, frames, reverb_active, sw);
    }
    // Cleared only after the voices have run, so they advance and feed the reverb even with the
    // dry signal off, and before the reverb is added, so its return is still heard.
    if (!dry_on)
        std::fill(dry.begin(), dry.end(), 0);
    if (reverb_active) {
        const auto started = std::chrono::steady_clock::now();
        reverb_out.resize(2 * frames);
        // Runs even with the wet signal off; only adding its output to the mix depends on that
        // switch.
        reverb.process(send.data(), reverb_out.data(), frames);
        if (wet_on)
            for (size_t j = 0; j < frames; ++j) {
                dry[2 * j] += (reverb_out[2 * j] * reverb_volume_left) >> 12;
                dry[2 * j + 1] += (reverb_out[2 * j + 1] * reverb_volume_right) >> 12;
            }
        if (sw.trace_audio)
            trace.reverb_us += uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
    }
    // Clamping waits until all voices and the reverb are summed, so loud voices of opposite sign
    // can still cancel out. Clipped counts single samples, left and right separately.
    for (size_t k = 0; k < 2 * frames; ++k) {
        const int32_t sample = clamp16(dry[k]);
        if (sw.trace_audio && sample != dry[k])
            ++trace.clipped;
        out[k] = int16_t(sample);
    }
    if (!sw.trace_audio)
        return;
    trace.frames += frames;
    for (size_t k = 0; k < 2 * frames; ++k)
        trace.peak = std::max(trace.peak, std::abs(int(out[k])));
    trace.reverb = reverb_active ? reverb.type() : 0;
    // Prints about once per second of sound at 44100 Hz and then starts counting again. With
    // 256-frame blocks that is the 173rd block, at 44288 frames.
    if (trace.frames > 44099) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "[sas] frames=%llu peak=%d voices=%u key_ons=%llu clipped=%llu reverb=%d reverb_us=%llu",
                      (unsigned long long)trace.frames, trace.peak, trace.voices,
                      (unsigned long long)trace.key_ons, (unsigned long long)trace.clipped, trace.reverb,
                      (unsigned long long)trace.reverb_us);
        std::cout << line << std::endl;
        trace = SasTrace{};
    }
}

namespace {

std::map<uint32_t, SasCore>& cores() {
    static std::map<uint32_t, SasCore> map;
    return map;
}

}  // namespace

// Creates the core the first time a handle is seen. The reference stays valid while other handles
// are added, as map entries don't move, but not past reset_sas_cores. Handles beyond the limit
// share one spare core that is wiped at each call, so settings made through it don't last until
// the next.
SasCore& sas_core(uint32_t handle) {
    std::map<uint32_t, SasCore>& map = cores();
    if (auto found = map.find(handle); found != map.end())
        return found->second;
    if (map.size() < kMaxCores)
        return map[handle];
    // A guest that loops over handles must not grow host memory without bound.
    log_once("sas-handles",
             "[sas] more than 16 SAS handles in use; handle " + corvane::hex32(handle) + " keeps no state");
    static SasCore spare;
    spare = SasCore{};
    return spare;
}

void reset_sas_cores() { cores().clear(); }

}  // namespace halvard::audio
