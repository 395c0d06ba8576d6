#pragma once
// Writes RIFF WAVE files of ATRAC tracks by hand, chunk by chunk, for the ATRAC
// tests and the guest demo's disc (there is no ATRAC encoder to make them).
// Chunks go out in the order they are added; odd sizes get their pad byte.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace test_support {

// ATRAC3's codec bytes as WAV files carry them (stereo, not joint).
inline constexpr std::array<uint8_t, 14> atrac3_extra = {0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                                         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

// An ATRAC3 frame of silence: in each channel's part, the 6-bit sound-unit id
// 0x28 (the first byte's top six bits) and zeros after it.
inline std::vector<uint8_t> atrac3_silent_frame(uint32_t block_align, uint32_t channels) {
    std::vector<uint8_t> frame(block_align, 0);
    for (uint32_t c = 0; c < channels; ++c)
        frame[c * (block_align / channels)] = 0x28 << 2;
    return frame;
}

class RiffWaveWriter {
public:
    RiffWaveWriter& chunk(std::string_view id, std::vector<uint8_t> contents) {
        put_tag(id);
        put32(static_cast<uint32_t>(contents.size()));
        body.insert(body.end(), contents.begin(), contents.end());
        if (contents.size() % 2 != 0)
            body.push_back(0);
        return *this;
    }
    // A chunk header whose size names more bytes than follow (a header cut short).
    RiffWaveWriter& chunk_header(std::string_view id, uint32_t size) {
        put_tag(id);
        put32(size);
        return *this;
    }
    // tag 0x0270 ATRAC3, 0xFFFE ATRAC3plus; extra goes after the 2-byte extension size.
    RiffWaveWriter& fmt(uint16_t tag, uint16_t channels, uint16_t block_align, std::span<const uint8_t> extra = {}) {
        std::vector<uint8_t> c;
        add16(c, tag);
        add16(c, channels);
        add32(c, 44100);
        add32(c, 44100u * block_align / (tag == 0x0270 ? 1024u : 2048u));
        add16(c, block_align);
        add16(c, 0);
        if (!extra.empty()) {
            add16(c, static_cast<uint16_t>(extra.size()));
            c.insert(c.end(), extra.begin(), extra.end());
        }
        return chunk("fmt ", std::move(c));
    }
    RiffWaveWriter& atrac3_fmt(uint16_t channels, uint16_t block_align) {
        return fmt(0x0270, channels, block_align, atrac3_extra);
    }
    RiffWaveWriter& fact(uint32_t total, std::optional<uint32_t> delay = {}) {
        std::vector<uint8_t> c;
        add32(c, total);
        if (delay)
            add32(c, *delay);
        return chunk("fact", std::move(c));
    }
    // One loop from start to end (samples counted from the file's own start).
    RiffWaveWriter& smpl(uint32_t start, uint32_t end, uint32_t loops = 1) {
        std::vector<uint8_t> c(36 + 24, 0);
        set32(c, 28, loops);
        set32(c, 44, start);
        set32(c, 48, end);
        return chunk("smpl", std::move(c));
    }
    RiffWaveWriter& data(std::vector<uint8_t> bytes) { return chunk("data", std::move(bytes)); }
    // The RIFF size field in place of the real one.
    RiffWaveWriter& riff_size(uint32_t size) {
        forced_size = size;
        return *this;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
        add32(out, forced_size.value_or(static_cast<uint32_t>(body.size() + 4)));
        out.insert(out.end(), {'W', 'A', 'V', 'E'});
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

private:
    static void add16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    }
    static void add32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
    static void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
        for (size_t i = 0; i < 4; ++i)
            v[at + i] = static_cast<uint8_t>(x >> (8 * i));
    }
    void put_tag(std::string_view id) {
        for (size_t i = 0; i < 4; ++i)
            body.push_back(i < id.size() ? static_cast<uint8_t>(id[i]) : ' ');
    }
    void put32(uint32_t x) { add32(body, x); }

    std::vector<uint8_t> body;
    std::optional<uint32_t> forced_size;
};

}  // namespace test_support
