#pragma once
// H.264 access units to planar YCbCr 4:2:0 pictures through libavcodec's
// decoder: one unit in, at most one picture out per call, a drain at the end
// of a stream and a flush on a seek or restart.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace halvard::movie {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    bool full_range = false;
    std::vector<uint8_t> y;   // width x height
    std::vector<uint8_t> cb;  // (width + 1) / 2 x (height + 1) / 2
    std::vector<uint8_t> cr;

    uint32_t chroma_width() const { return (width + 1) / 2; }
    uint32_t chroma_height() const { return (height + 1) / 2; }
};

class AvcDecoder {
public:
    // The most pixels a stream may ask for: far above the PSP's 480 x 272.
    static constexpr int64_t max_pixels = 1024 * 1024;

    AvcDecoder();
    ~AvcDecoder();
    AvcDecoder(const AvcDecoder&) = delete;
    AvcDecoder& operator=(const AvcDecoder&) = delete;

    // Whether this build decodes H.264 (the libraries load at the first open, which fails if they can't).
    static bool available();
    // Tests stand for a build without the decoder with false; nullopt goes back to the build's answer.
    static void set_available_for_tests(std::optional<bool> value);

    bool open();
    void close();
    bool is_open() const;
    // One access unit; true when a picture came out into picture.
    bool decode(std::span<const uint8_t> unit, Picture& picture);
    // The pictures still held at the end of the stream, one a call.
    bool drain(Picture& picture);
    // Forgets the stream (a seek or restart); units are accepted again.
    void reset();

private:
    struct State;
    bool receive(Picture& picture);
    std::unique_ptr<State> state;
};

}  // namespace halvard::movie
