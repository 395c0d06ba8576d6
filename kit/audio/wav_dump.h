#pragma once
// The WAV file of everything the audio sink plays (SKELDA_AUDIO_DUMP): 16-bit stereo PCM at
// 44100 Hz, written to a new temporary beside the final name, its header kept valid at every
// rewrite, renamed to <path> when the dump is finished. The first failed write, close or rename
// reports "Audio: cannot write <path>" once and ends the dump, so a cut-off file never takes the
// final name. A device, FIFO, link or folder at <path> is left as it is, with the line
// "[audio] not writing the dump: <path> is not a regular file" (or the kind it is).

#include <array>
#include <cstdint>
#include <string>

#include "runtime/replace_file.h"

namespace halvard::audio {

// The canonical 44-byte PCM header for a data chunk of `samples` 16-bit samples; the sizes
// are taken from the low 32 bits.
std::array<uint8_t, 44> wav_header(uint64_t samples);

class WavDump {
public:
    WavDump() = default;
    ~WavDump();
    WavDump(const WavDump&) = delete;
    WavDump& operator=(const WavDump&) = delete;

    // Creates the temporary with a placeholder header; false (and the message) when it cannot.
    bool open(const std::string& path);
    bool is_open() const { return file.is_open(); }
    const std::string& path() const { return final_path; }
    // Appends interleaved samples to the data chunk.
    void append(const int16_t* samples, size_t count);
    // Rewrites the header for the samples so far and flushes.
    void write_header();
    // Header, close, rename to the final name. Nothing when not open.
    void finish();
    uint64_t samples() const { return sample_count; }

private:
    void fail();

    corvane::FileReplacement file;
    std::string final_path;
    uint64_t sample_count = 0;
};

}  // namespace halvard::audio
