#pragma once
// The process-wide audio output: every block of guest PCM is added into one ring of stereo
// frames (sink_core.h) and one SDL3 stream at 44100 Hz drains it. Opened by the media bring-up
// before the audio functions register, paused by the display hub around the modal menu, given
// a new gain by the menu's volume control.
//
// Lock rule: SDL holds its device and stream locks while it runs the callback, and the callback
// takes the core's mutex; so no SDL call is made with that mutex held, except the stream put
// inside the callback.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kit/audio/sink_core.h"

namespace halvard::audio {

class AudioSink {
public:
    // Constructed on first call; destroyed at process exit, which shuts it down.
    static AudioSink& instance();

    AudioSink();
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // Once: reads the switches and settings, opens the dump and, unless the kernel runs
    // unpaced (no window), the device.
    void initialize();
    // Adds count interleaved frames at position (Q15 volumes, 0x8000 unity) and advances it.
    void mix(uint64_t& position, const int16_t* frames, size_t count, uint32_t left_volume, uint32_t right_volume);
    // Clamped to 0..1; with a stream, set on it and printed as the stream reads it back.
    void set_volume(float volume);
    bool has_device() const;
    void set_paused(bool paused);
    // Once: stops the device's callbacks and closes the device (the process-wide sink leaves
    // closing it to the process's exit), finishes the dump, prints the totals.
    void shutdown();

    SinkCore& core();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace halvard::audio
