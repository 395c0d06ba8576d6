#pragma once
// ATRAC3 and ATRAC3plus frames to interleaved stereo 16-bit PCM at 44100 Hz
// through FFmpeg's decoders. It knows nothing of RIFF headers, loops or guest
// memory: the caller opens it once with the codec's parameters and then hands
// it one whole frame at a time. The ATRAC module keeps one per ATRAC id and
// the movie players one per movie sound stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace halvard::audio {

enum class AtracCodec : uint32_t { atrac3 = 0, atrac3plus = 1 };

// Stereo frames one decoded frame holds at most: 2048 for ATRAC3plus, 1024 for ATRAC3.
constexpr size_t atrac_frame_samples(AtracCodec codec) { return codec == AtracCodec::atrac3plus ? 2048 : 1024; }

// What the ATRAC module needs of a decoder; tests put a double of their own behind it.
class AtracFrameDecoder {
public:
    virtual ~AtracFrameDecoder() = default;
    // Closes whatever was open; false (closed) when the stream cannot be decoded.
    virtual bool open(AtracCodec codec, uint32_t channels, uint32_t block_align, std::span<const uint8_t> extradata) = 0;
    // One whole frame into out (room for atrac_frame_samples stereo frames); the
    // stereo frames written, 0 when nothing was decoded (the decoder stays open).
    virtual size_t decode(std::span<const uint8_t> frame, int16_t* out) = 0;
    // Forgets the decoder's state between frames, for seeks and loops.
    virtual void reset() = 0;
    // Whether the decoding library is there at all. After a failed open, false means no
    // stream can be decoded: the track plays as silence instead of being refused.
    virtual bool library_loaded() { return true; }
};

// One decoded frame of 32-bit floats as FFmpeg hands it out: planar (one plane
// per channel) or interleaved (all channels in planes[0]).
struct FloatFrame {
    std::span<const float* const> planes;
    uint32_t channels = 0;
    bool planar = false;
    size_t samples = 0;  // per channel
};

// Writes min(frame.samples, limit) stereo frames to out and answers that count:
// each float × 32768 rounded to the nearest integer (ties to even) and clamped;
// one channel goes to left and right, channels past the second are dropped.
size_t float_frame_to_pcm16(const FloatFrame& frame, size_t limit, int16_t* out);

class AtracDecoder final : public AtracFrameDecoder {
public:
    AtracDecoder();
    ~AtracDecoder() override;
    AtracDecoder(const AtracDecoder&) = delete;
    AtracDecoder& operator=(const AtracDecoder&) = delete;

    // Whether this build decodes ATRAC.
    static bool available();
    // Tests stand for a build without FFmpeg with false; nullopt goes back to the build's answer.
    static void set_available_for_tests(std::optional<bool> value);

    bool open(AtracCodec codec, uint32_t channels, uint32_t block_align, std::span<const uint8_t> extradata) override;
    bool is_open() const;
    AtracCodec codec() const;
    size_t decode(std::span<const uint8_t> frame, int16_t* out) override;
    void reset() override;
    // Loads FFmpeg's libraries when nothing has tried yet.
    bool library_loaded() override;
    void close();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace halvard::audio
