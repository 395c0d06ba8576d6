/*
 * Answers the sceAudio calls from one shared AudioOutputState. The handlers take their arguments
 * from the guest's registers and end by finishing the call with a result, or by delaying the
 * thread. The output calls all go through output_panned to output_block, which has play_block
 * convert and mix the samples and then paces the caller by the channel's free_at. That pacing runs
 * on the kernel's clock, not on the sink's progress. Output2 has no buffer or timing of its own:
 * it borrows an ordinary channel and remembers its index.
 */
#include "kit/audio/audio_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kit/audio/audio_sink.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/fast_loading.h"
#include "kit/io/load_trace.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace halvard {

namespace audio {

namespace {

constexpr uint32_t kMono = 0x10;

// The block's largest |(sample × volume) >> 15|, volumes capped at unity.
int block_peak(const std::vector<int16_t>& samples, size_t frames, uint32_t left_volume, uint32_t right_volume) {
    // The cap keeps the product within 32 bits: -32768 × 0x8000 is -2^30. A sample of -16384 at
    // volume 0x4000 gives -8192, a peak of 8192.
    const int32_t vl = static_cast<int32_t>(std::min<uint32_t>(left_volume, 0x8000));
    const int32_t vr = static_cast<int32_t>(std::min<uint32_t>(right_volume, 0x8000));
    int peak = 0;
    for (size_t i = 0; i < frames; ++i) {
        peak = std::max(peak, std::abs((samples[2 * i] * vl) >> 15));
        peak = std::max(peak, std::abs((samples[2 * i + 1] * vr) >> 15));
    }
    return peak;
}

// Converts and mixes a block that lies in one mapped range; a block that does not is dropped.
void play_block(corvane::Runtime& runtime, AudioChannel& channel, uint32_t count, uint32_t left_volume,
                uint32_t right_volume, uint32_t address) {
    // Only this bit of the format matters; any other value is read as interleaved stereo.
    const bool mono = (channel.format & kMono) != 0;
    // In 64 bits and before any allocation: the count is the guest's own.
    const uint64_t bytes = uint64_t(count) * (mono ? 2 : 4);
    const uint8_t* block = runtime.memory.raw_pointer(address, bytes);
    if (!block) {
        log_once("audio-buffer", "[audio] output buffer is not a single mapped range; dropping it");
        return;
    }
    // One buffer serves all channels, so its contents last only until the next block.
    std::vector<int16_t>& scratch = audio_output_state().scratch;
    scratch.resize(2 * size_t(count));
    if (mono) {
        for (uint32_t i = 0; i < count; ++i) {
            int16_t sample;
            // Copied bytewise because the guest's address may be odd. Each mono sample goes to
            // both sides, so everything after this handles stereo alone.
            std::memcpy(&sample, block + 2 * size_t(i), 2);
            scratch[2 * size_t(i)] = sample;
            scratch[2 * size_t(i) + 1] = sample;
        }
    } else {
        std::memcpy(scratch.data(), block, bytes);
    }
    const int peak = block_peak(scratch, count, left_volume, right_volume);
    load_trace::note_audio_peak(peak);
    // When this answers true the block is not mixed, but output_block still counts its duration,
    // so the game's timing stays the same.
    if (fast_loading::note_audio(peak))
        return;
    AudioSink::instance().mix(channel.write_position, scratch.data(), count, left_volume, right_volume);
}

}  // namespace

// Built at the first call and kept until the program ends; every handler works on this one object.
AudioOutputState& audio_output_state() {
    static AudioOutputState state;
    return state;
}

// Mixes the block at once and only then makes the caller wait, until the previous block is over
// rather than this one. The result is the sample count in both cases.
void output_block(corvane::Runtime& runtime, corvane::AllegrexContext& context, uint32_t channel_number,
                  uint32_t left_volume, uint32_t right_volume, uint32_t address) {
    Kernel& k = kernel();
    if (channel_number >= kChannelCount) {
        k.finish(context, kAudioError);
        return;
    }
    AudioChannel& channel = audio_output_state().channels[channel_number];
    const uint32_t count = channel.sample_count;
    // A null address plays nothing, yet the block's duration is still counted below, so it acts as
    // timed silence.
    if (address != 0 && count != 0)
        play_block(runtime, channel, count, left_volume, right_volume, address);
    const uint64_t now = k.now_us;
    // 1024 samples last 23219 µs, rounded down.
    const uint64_t duration = uint64_t(count) * 1000000 / 44100;
    // An idle channel starts again from now, so a pause is not made up for with blocks that return
    // early. At now = 1000 a block of 1024 samples sets free_at to 24219.
    if (channel.free_at <= now) {
        channel.free_at = now + duration;
        k.finish(context, count);
        return;
    }
    // Taken before free_at grows, or the caller would wait for its own block too. Following the
    // example, a second block at 2000 waits 22219 µs and moves free_at to 47438.
    const uint64_t wait = channel.free_at - now;
    channel.free_at += duration;
    k.delay_current(context, wait, count);
}

}  // namespace audio

namespace {

namespace reg = corvane::reg;
using audio::audio_output_state;
using audio::kAudioError;
using audio::kChannelCount;
constexpr const char* kModule = "sceAudio";

// Does not check whether the channel is taken; callers do. Clearing free_at spares the new owner a
// wait for the last owner's blocks.
void reserve(audio::AudioChannel& channel, uint32_t count, uint32_t format) {
    channel.reserved = true;
    channel.sample_count = count;
    channel.format = format;
    channel.free_at = 0;
    channel.write_position = 0;
}

// Expects the channel in a0, the left and right volumes in a1 and a2, and the address in a3.
// Handlers with other arguments rearrange the registers to this before calling it.
void output_panned(corvane::Runtime& runtime, corvane::AllegrexContext& context) {
    audio::output_block(runtime, context, context.gpr[reg::a0], context.gpr[reg::a1], context.gpr[reg::a2],
                        context.gpr[reg::a3]);
}

}  // namespace

void register_audio(HleRegistrar& registrar) {
    registrar.add(kModule, "sceAudioChReserve", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        if (!audio::valid_sample_count(context.gpr[reg::a1])) {
            kernel().finish(context, kAudioError);
            return;
        }
        auto& channels = audio_output_state().channels;
        const int32_t wanted = static_cast<int32_t>(context.gpr[reg::a0]);
        uint32_t result = kAudioError;
        // A negative number asks for any channel and gets the lowest free one. Any other number
        // asks for that channel alone, and the error stays when it is taken or out of range.
        if (wanted < 0) {
            for (uint32_t i = 0; i < kChannelCount; ++i)
                if (!channels[i].reserved) {
                    result = i;
                    break;
                }
        } else if (uint32_t(wanted) < kChannelCount && !channels[uint32_t(wanted)].reserved) {
            result = uint32_t(wanted);
        }
        // kAudioError doubles as the mark for "none found", so it must not equal a channel index.
        if (result != kAudioError)
            reserve(channels[result], context.gpr[reg::a1], context.gpr[reg::a2]);
        kernel().finish(context, result);
    });
    registrar.add(kModule, "sceAudioChRelease", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        // Only the flag is cleared; the other fields keep their values until the next reserve
        // overwrites them.
        if (context.gpr[reg::a0] < kChannelCount)
            audio_output_state().channels[context.gpr[reg::a0]].reserved = false;
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceAudioSetChannelDataLen", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        uint32_t result = 0;
        if (context.gpr[reg::a0] < kChannelCount) {
            // A refused count leaves the old one in force. An accepted one applies from the next
            // output call, because output_block reads it afresh each time.
            if (audio::valid_sample_count(context.gpr[reg::a1]))
                audio_output_state().channels[context.gpr[reg::a0]].sample_count = context.gpr[reg::a1];
            else
                result = kAudioError;
        }
        kernel().finish(context, result);
    });
    registrar.add(kModule, "sceAudioChangeChannelConfig", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        if (context.gpr[reg::a0] < kChannelCount)
            audio_output_state().channels[context.gpr[reg::a0]].format = context.gpr[reg::a1];
        kernel().finish(context, 0);
    });
    // Stores nothing: the volumes used for mixing come with the output calls themselves.
    registrar.add(kModule, "sceAudioChangeChannelVolume", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceAudioGetChannelRestLength", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        const uint32_t channel = context.gpr[reg::a0];
        if (channel >= kChannelCount) {
            kernel().finish(context, kAudioError);
            return;
        }
        const uint64_t free_at = audio_output_state().channels[channel].free_at;
        const uint64_t now = kernel().now_us;
        // Turns the time left into samples: 10000 µs are 441. A channel whose time has passed has
        // 0 left.
        kernel().finish(context, free_at > now ? static_cast<uint32_t>((free_at - now) * 44100 / 1000000) : 0);
    });
    registrar.add(kModule, "sceAudioOutputPannedBlocking", output_panned);
    registrar.try_add(kModule, "sceAudioOutputPanned", output_panned);
    registrar.add(kModule, "sceAudioOutputBlocking", [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        // The address must move to a3 before a2 is overwritten. The single volume then stands in
        // a1 and a2, for left and right.
        context.gpr[reg::a3] = context.gpr[reg::a2];
        context.gpr[reg::a2] = context.gpr[reg::a1];
        output_panned(runtime, context);
    });
    registrar.add(kModule, "sceAudioOutput2Reserve", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        audio::AudioOutputState& state = audio_output_state();
        const uint32_t count = audio::output2_reserve_count(context.gpr[reg::a0]);
        // Checked before the reservation test, so a bad count gets the count error even while
        // Output2 is reserved.
        if (!audio::valid_output2_sample_count(count)) {
            kernel().finish(context, audio::kOutput2CountError);
            return;
        }
        // Only one Output2 reservation can exist at a time; output2 is its channel's index, or -1.
        if (state.output2 >= 0) {
            kernel().finish(context, audio::kOutput2Reserved);
            return;
        }
        int32_t channel = -1;
        // Takes the lowest free channel from the pool that sceAudioChReserve uses, so either call
        // can leave the other without one.
        for (uint32_t i = 0; i < kChannelCount; ++i)
            if (!state.channels[i].reserved) {
                channel = int32_t(i);
                break;
            }
        if (channel < 0) {
            kernel().finish(context, kAudioError);
            return;
        }
        // Format 0 lacks the mono bit, so Output2 blocks are read as stereo.
        reserve(state.channels[uint32_t(channel)], count, 0);
        state.output2 = channel;
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceAudioOutput2ChangeLength", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        audio::AudioOutputState& state = audio_output_state();
        if (state.output2 < 0) {
            kernel().finish(context, kAudioError);
            return;
        }
        if (!audio::valid_output2_sample_count(context.gpr[reg::a0])) {
            kernel().finish(context, audio::kOutput2CountError);
            return;
        }
        log_once("audio-output2-length", "[audio] sceAudioOutput2ChangeLength (UNVERIFIED: no game traced yet)");
        state.channels[uint32_t(state.output2)].sample_count = context.gpr[reg::a0];
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceAudioOutput2Release", [](corvane::Runtime&, corvane::AllegrexContext& context) {
        audio::AudioOutputState& state = audio_output_state();
        // Releasing without a reservation changes nothing and still answers 0. The channel's flag
        // goes first, while the index is still known.
        if (state.output2 >= 0) {
            state.channels[uint32_t(state.output2)].reserved = false;
            state.output2 = -1;
        }
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceAudioOutput2OutputBlocking", [](corvane::Runtime& runtime,
                                                                corvane::AllegrexContext& context) {
        const int32_t channel = audio_output_state().output2;
        if (channel < 0) {
            kernel().finish(context, kAudioError);
            return;
        }
        // Both arguments are read out before a0 and a1 are overwritten with the channel and the
        // left volume.
        const uint32_t volume = context.gpr[reg::a0];
        const uint32_t address = context.gpr[reg::a1];
        context.gpr[reg::a0] = uint32_t(channel);
        context.gpr[reg::a1] = volume;
        context.gpr[reg::a2] = volume;
        context.gpr[reg::a3] = address;
        output_panned(runtime, context);
    });
}

}  // namespace halvard
