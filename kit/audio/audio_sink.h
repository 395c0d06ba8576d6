#pragma once
// The process-wide audio output: opened by the media bring-up before the audio functions
// register, paused by the display hub around the modal menu.

namespace halvard::audio {

class AudioSink {
public:
    // Constructed on first call.
    static AudioSink& instance();
    // Opens the device, once.
    void initialize();
    void set_paused(bool paused);
};

}  // namespace halvard::audio
