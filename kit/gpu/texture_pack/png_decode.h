#pragma once
// PNG decoding for texture packs. The size is read from the header first, so an image whose
// header claims more than 8192 pixels a side is refused before any pixel is decoded (a small
// file can otherwise make the decoder allocate gigabytes).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace halvard::gpu {

constexpr uint32_t kMaxReplacementSide = 8192;

struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    // width × height × 4, rows top to bottom; the decoder's own buffer (malloc).
    std::unique_ptr<uint8_t, void (*)(void*)> rgba{nullptr, std::free};
};

// The image's size from its header; false with the decoder's reason ("too large" for a side
// outside 1..8192, "unknown image type" for what is no PNG).
bool read_png_size(const std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height, std::string& reason);

// Decodes to RGBA with 8 bits a channel (16-bit images are reduced); false with the reason.
bool decode_png(const std::vector<uint8_t>& bytes, DecodedImage& image, std::string& reason);

}  // namespace halvard::gpu
