#pragma once
// ATRAC3 frames assembled from the format's bitstream rules, for tests that need real sound
// out of the decoder: each channel's sound unit codes one spectral line of the lowest QMF
// band with constant-length codes, and nothing else (no gain control, no tonal components).
// The same line in every frame plays a steady tone of line × 44100 / 2048 Hz (its level
// repeats every four frames); three scale-factor steps double the level.

#include <cstdint>
#include <vector>

namespace test_support {

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out, size_t at) : bytes(out), bit(at * 8) {}
    // The low `count` bits of value, most significant first.
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++bit)
            if ((value >> i) & 1)
                bytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }

private:
    std::vector<uint8_t>& bytes;
    size_t bit;
};

// Line 0..63 (the eight 8-line subbands of the band's start), scale-factor index 0..63,
// mantissa -31..31 (6-bit codes, word-length selector 7).
inline std::vector<uint8_t> atrac3_tone_frame(uint32_t block_align, uint32_t channels, uint32_t line,
                                              uint32_t sf_index, int mantissa) {
    std::vector<uint8_t> frame(block_align, 0);
    const uint32_t subband = line / 8;
    for (uint32_t c = 0; c < channels; ++c) {
        BitWriter w(frame, c * (block_align / channels));
        w.put(0x28, 6);     // sound unit id
        w.put(0, 2);        // coded QMF bands - 1
        w.put(0, 3);        // band 0: no gain points
        w.put(0, 5);        // no tonal components
        w.put(subband, 5);  // the last coded subband
        w.put(1, 1);        // constant-length codes
        for (uint32_t s = 0; s <= subband; ++s)
            w.put(s == subband ? 7 : 0, 3);  // word-length selectors: 0 is not coded
        w.put(sf_index, 6);
        for (uint32_t i = 0; i < 8; ++i)
            w.put(i == line % 8 ? uint32_t(mantissa) & 0x3F : 0, 6);
    }
    return frame;
}

}  // namespace test_support
