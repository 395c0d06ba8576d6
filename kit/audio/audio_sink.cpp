// Until the audio output is written there is no device to open or pause.

#include "kit/audio/audio_sink.h"

namespace halvard::audio {

AudioSink& AudioSink::instance() {
    static AudioSink sink;
    return sink;
}

void AudioSink::initialize() {}

void AudioSink::set_paused(bool) {}

}  // namespace halvard::audio
