#pragma once
// Storing a 480 x 272 picture into a guest frame buffer in its pixel format, and a depth
// copy into a guest depth buffer as the GE's 16-bit depth. Pure over host bytes.

#include <cstdint>

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// Bytes per pixel of a guest frame buffer: 4 for 8888 (3), else 2.
inline uint32_t frame_pixel_bytes(uint32_t format) { return format == 3 ? 4 : 2; }

// One 0xAABBGGRR pixel in a 16-bit format (0 5650, 1 5551, 2 4444); low bits dropped.
uint16_t pack_pixel(uint32_t colour, uint32_t format);

// Rows i = 0 .. 271 of 480 pixels go to `out` + i x stride x bytes per pixel. `fast` converts
// four pixels at a time; both give the same bytes.
void store_rows(uint8_t* out, uint32_t stride, uint32_t format, const uint32_t* pixels, bool fast);

// The copy column (or row) under the centre of PSP column j of `psp` columns, of `host` ones.
inline uint32_t sample_index(uint32_t j, uint32_t psp, uint32_t host) {
    const uint64_t at = (uint64_t{j} * 2 + 1) * host / (uint64_t{psp} * 2);
    return static_cast<uint32_t>(at < host ? at : host - 1);
}

// Depth formats of a copy.
enum class DepthCopy : uint32_t { d16, d24, d32f };

// 480 x 272 values sampled from a width x height depth copy into `out` (rows of stride
// 16-bit values); lowest and highest follow the values written.
void store_depth_rows(uint8_t* out, uint32_t stride, const uint8_t* copy, uint32_t width, uint32_t height,
                      DepthCopy format, uint32_t& lowest, uint32_t& highest);
uint16_t depth_value(const uint8_t* texel, DepthCopy format);

// The same into guest memory: nothing (false) unless guest memory has one host range for the
// whole buffer (272 rows of the stride) and the stride holds a row of 480 pixels.
bool store_frame_into(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t format,
                      const uint32_t* pixels, bool fast);
bool store_depth_into(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, const uint8_t* copy,
                      uint32_t width, uint32_t height, DepthCopy format, uint32_t& lowest, uint32_t& highest);

}  // namespace halvard::gpu
