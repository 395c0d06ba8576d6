#pragma once
// PNG encoding of RGBA pictures for texture dumps.

#include <cstdint>
#include <vector>

namespace halvard::gpu {

// 8 bits a channel, colour type RGBA, no interlace; rows top to bottom of width × 4 bytes.
// Empty when the encoder fails.
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, const uint8_t* rgba);

}  // namespace halvard::gpu
