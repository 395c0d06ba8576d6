#pragma once
// The audio sink without its device: one ring of 8192 stereo 16-bit frames that every writer
// adds into at its own absolute frame position, the device's read position, the per-second and
// total counters with their reports, and the WAV dump. The SDL layer (audio_sink.cpp) drives it
// from the device callback; tests drive it directly. Every public call takes the core's mutex
// itself and makes no SDL call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/audio/wav_dump.h"

namespace halvard::audio {

struct SinkCounters {
    uint64_t frames = 0;
    uint64_t silent = 0;
    uint64_t dropped = 0;
    uint64_t resyncs = 0;
    uint64_t resynced = 0;
    uint64_t lates = 0;
    uint64_t late = 0;
};

class SinkCore {
public:
    static constexpr uint64_t kRingFrames = 8192;
    static constexpr uint64_t kLead = 2048;
    static constexpr uint64_t kSlowFrames = 204800;
    static constexpr float kSlowRatio = 0.99f;
    // The ratio moves toward 0.99 or 1.0 by at most this much a block: a jump of the whole
    // per cent is heard as the music going flat at once.
    static constexpr float kRatioStep = 0.001f;
    // The device's share of full scale (Q15). Whenever SDL resamples (a slowed device, or a
    // device not at 44100 Hz) its filter overshoots: a full-scale square wave comes out at
    // up to 1.65 times full scale, random full-scale samples at 1.77 times (bench_audio_peaks).
    // 0.55 keeps every input below the 16-bit limits. The dump is not scaled.
    static constexpr int32_t kHeadroom = 18022;

    SinkCore();

    // Set before the first block: the switches and whether a device stream drains the ring.
    void configure(bool trace, bool snap);
    void set_has_stream(bool has);
    // Opens the dump; prints "Audio: writing the mix to <path>" or the failure.
    bool open_dump(const std::string& path);

    // Adds count interleaved frames at position and advances it. Answers the frequency ratio
    // to hand to the stream when it changed (the caller does so after the lock is released).
    std::optional<float> mix(uint64_t& position, const int16_t* frames, size_t count, uint32_t left_volume,
                             uint32_t right_volume);

    // The device callback's work: under the lock, takes additional_bytes / 4 frames off the
    // ring as played and hands them, scaled by the headroom, to put (the byte count with its
    // two low bits cleared), still under the lock. Requests under 4 bytes do nothing.
    void fill(int additional_bytes, const std::function<void(const void* data, int bytes)>& put);

    // With a dump, the ring's frames up to the written end are taken into it as played; then
    // the header is rewritten, the dump finished and renamed, totals printed when tracing. Once.
    void finish();

    float set_gain(float gain);  // clamped; answers the stored value
    float gain();
    float ratio();

    // Snapshots for tests and the totals line.
    uint64_t read_position();
    uint64_t written_end();
    SinkCounters totals();
    SinkCounters second();
    uint64_t slow_until();
    uint64_t seconds();
    int peak();
    bool dumping();
    // Frame p's two samples as they stand in the ring.
    std::pair<int16_t, int16_t> ring_frame(uint64_t position);

private:
    void read_ring(size_t count, bool to_scratch, bool dropped);
    void report_second();

    std::mutex lock;
    std::vector<int16_t> ring;
    uint64_t read_pos = 0;
    uint64_t written = 0;
    bool trace = false;
    bool snap = false;
    bool has_stream = false;
    bool finished = false;
    WavDump dump;
    std::vector<int16_t> scratch;
    std::vector<int16_t> device_block;  // the scratch block scaled for the device
    SinkCounters per_second;
    int second_peak = 0;
    double sum_squares = 0;
    SinkCounters total;
    uint64_t second_count = 0;
    uint64_t slow_end = 0;
    float frequency_ratio = 1.0f;
    float output_gain = 1.0f;
};

}  // namespace halvard::audio
