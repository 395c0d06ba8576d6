#include "kit/audio/audio_sink.h"

#include <SDL3/SDL.h>

#include <iostream>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_switches.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::audio {

struct AudioSink::State {
    SinkCore core;
    // Guards the three fields below; never held across an SDL call.
    std::mutex lock;
    bool initialized = false;
    bool shut_down = false;
    SDL_AudioStream* stream = nullptr;
    // The process-wide sink, shut down as the process exits.
    bool lifelong = false;
};

namespace {

// SDL's audio start-up opens the process's message-bus connection, which SDL keeps for the
// process's whole life; the leak check of sanitizer builds is told not to count it.
class LifelongAllocations {
public:
#if defined(__SANITIZE_ADDRESS__)
    LifelongAllocations() { __lsan_disable(); }
    ~LifelongAllocations() { __lsan_enable(); }
#endif
};

void SDLCALL device_callback(void* user, SDL_AudioStream* stream, int additional, int) {
    static_cast<SinkCore*>(user)->fill(additional, [stream](const void* data, int bytes) {
        SDL_PutAudioStreamData(stream, data, bytes);
    });
}

}  // namespace

AudioSink& AudioSink::instance() {
    static AudioSink sink;
    [[maybe_unused]] static const bool marked = sink.state->lifelong = true;
    return sink;
}

AudioSink::AudioSink() : state(std::make_unique<State>()) {}

AudioSink::~AudioSink() { shutdown(); }

SinkCore& AudioSink::core() { return state->core; }

void AudioSink::initialize() {
    {
        std::lock_guard guard(state->lock);
        if (state->initialized)
            return;
        state->initialized = true;
    }
    SinkCore& core = state->core;
    core.configure(env_set("TRACE_AUDIO"), env_set("AUDIO_SNAP"));
    const bool enabled = !env_set("NO_AUDIO");
    const settings::Settings& s = settings::current();
    const float gain = core.set_gain(s.mute ? 0.0f : float(s.volume) / 100.0f);
    if (const char* path = env("AUDIO_DUMP"); path && *path)
        core.open_dump(path);
    if (!enabled) {
        std::cout << "Audio: disabled by " << env_name("NO_AUDIO") << std::endl;
        return;
    }
    // Where nothing paces virtual time to real time (a headless run) the guest would feed a
    // device many times faster than it plays, and the device would drop nearly all of it.
    // Such a run gets no device; the dump still holds the whole mix.
    if (!kernel().paced.value_or(!kernel_switches::no_render())) {
        std::cout << "Audio: no sound device in a run without a window" << std::endl;
        return;
    }
    bool started;
    {
        [[maybe_unused]] LifelongAllocations lifelong;
        started = SDL_InitSubSystem(SDL_INIT_AUDIO);
    }
    if (!started) {
        std::cerr << "Audio: SDL_InitSubSystem failed (" << SDL_GetError() << "); running silent" << std::endl;
        return;
    }
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
    // The stream exists before the core knows it, so no block drains the ring itself meanwhile;
    // the device stays paused until the gain is set.
    SDL_AudioStream* stream;
    {
        [[maybe_unused]] LifelongAllocations lifelong;
        stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, device_callback, &core);
    }
    if (!stream) {
        std::cerr << "Audio: SDL_OpenAudioDeviceStream failed (" << SDL_GetError() << "); running silent"
                  << std::endl;
        return;
    }
    core.set_has_stream(true);
    {
        std::lock_guard guard(state->lock);
        state->stream = stream;
    }
    SDL_SetAudioStreamGain(stream, gain);
    SDL_ResumeAudioStreamDevice(stream);
    std::cout << "Audio: 44100 Hz stereo playback open" << std::endl;
}

void AudioSink::mix(uint64_t& position, const int16_t* frames, size_t count, uint32_t left_volume,
                    uint32_t right_volume) {
    const std::optional<float> ratio = state->core.mix(position, frames, count, left_volume, right_volume);
    if (!ratio)
        return;
    SDL_AudioStream* stream;
    {
        std::lock_guard guard(state->lock);
        stream = state->stream;
    }
    if (stream)
        SDL_SetAudioStreamFrequencyRatio(stream, *ratio);
}

void AudioSink::set_volume(float volume) {
    const float gain = state->core.set_gain(volume);
    SDL_AudioStream* stream;
    {
        std::lock_guard guard(state->lock);
        stream = state->stream;
    }
    if (!stream)
        return;
    SDL_SetAudioStreamGain(stream, gain);
    std::cout << "Audio: output gain " << SDL_GetAudioStreamGain(stream) << std::endl;
}

bool AudioSink::has_device() const {
    std::lock_guard guard(state->lock);
    return state->stream != nullptr;
}

void AudioSink::set_paused(bool paused) {
    SDL_AudioStream* stream;
    {
        std::lock_guard guard(state->lock);
        stream = state->stream;
    }
    if (!stream)
        return;
    if (paused)
        SDL_PauseAudioStreamDevice(stream);
    else
        SDL_ResumeAudioStreamDevice(stream);
}

void AudioSink::shutdown() {
    SDL_AudioStream* stream;
    {
        std::lock_guard guard(state->lock);
        if (state->shut_down)
            return;
        state->shut_down = true;
        stream = state->stream;
        state->stream = nullptr;
    }
    if (stream) {
        // Taking the callback away waits for a running one, so it comes before the core's lock.
        SDL_SetAudioStreamGetCallback(stream, nullptr, nullptr);
        SDL_PauseAudioStreamDevice(stream);
        // Closing the device joins SDL's device thread, which may be asleep for a whole buffer
        // (46 ms); at the process's exit the device is left for the exit to close instead.
        if (!state->lifelong)
            SDL_DestroyAudioStream(stream);
    }
    state->core.set_has_stream(false);
    state->core.finish();
}

}  // namespace halvard::audio
