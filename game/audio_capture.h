#pragma once
// A recorder of the guest's audio output: with SKELDA_AUDIO_WAV naming a file, the PCM
// blocks the game hands to sceAudio are written, before they play, to one WAV file per
// hardware channel and mixed into one for all, on the guest kernel's clock; gaps are
// filled with silence and counted as underruns, and a summary is printed at exit.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/replace_file.h"

namespace corvane {
class GuestMemory;
}

namespace halvard {

class HleRegistrar;

// Wraps the six sceAudio functions when SKELDA_AUDIO_WAV is set.
void register_audio_capture(HleRegistrar& registrar);

// One WAV file being appended to; its header is patched after every append, so a run
// that stops at any moment leaves a valid file. Written under a temporary name and put
// under its own at close.
class WavFile {
public:
    ~WavFile();
    bool open(const std::string& path);
    bool is_open() const { return file_.is_open(); }
    // Why the last open or write failed.
    const std::string& why() const { return file_.why(); }
    void append(const int16_t* samples, uint64_t frames);
    void append_silence(uint64_t frames);
    uint64_t frames() const { return frames_; }
    void close();

private:
    void patch();
    void fail();
    corvane::FileReplacement file_;
    uint64_t frames_ = 0;
};

class AudioCapture {
public:
    explicit AudioCapture(std::string path);
    ~AudioCapture();
    bool mix_open() const { return mix_.is_open(); }
    void reserve(uint32_t channel, uint32_t samples, uint32_t format);
    void set_samples(uint32_t channel, uint32_t samples);
    void set_format(uint32_t channel, uint32_t format);
    // One output block of channel k at kernel time t (us).
    void capture(const corvane::GuestMemory& memory, uint32_t channel, uint32_t left, uint32_t right,
                 uint32_t buffer, uint64_t t);
    // Writes the rest of the mix, prints the summary line and closes every file; a second
    // call does nothing.
    void summary();

    static constexpr uint32_t kLargestBlock = 65472;  // the PSP's largest sample count

private:
    struct Channel {
        uint32_t samples = 0;
        uint32_t format = 0;
        uint64_t end = 0;
        uint64_t underruns = 0;
        uint64_t underrun_frames = 0;
        WavFile file;
    };
    void write_mix_to(uint64_t frame);

    std::mutex mutex_;
    std::string path_;
    WavFile mix_;
    Channel channels_[8];
    uint64_t mix_position_ = 0;
    std::deque<int32_t> accumulator_;
    std::vector<int16_t> scratch_;
};

}  // namespace halvard
