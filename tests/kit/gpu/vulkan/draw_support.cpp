/*
 * Builds vertices and push constants for hand-placed draws, and decodes a captured image into RGB
 * bytes for checking the result. The functions share no state. A file that fails the signature or
 * length checks gives a zero-sized image, so test the width before reading pixels.
 */
#include "draw_support.h"

#include "tests/support/child_process.h"

namespace vulkan_test {

std::array<Vertex, 6> quad(float x0, float y0, float x1, float y1, std::array<uint8_t, 4> c, float z) {
    const auto v = [&](float x, float y) {
        return Vertex{x, y, z, 1, 0, 0, {c[0], c[1], c[2], c[3]}, 0, 0, 0};
    };
    return {v(x0, y0), v(x1, y0), v(x0, y1), v(x0, y1), v(x1, y0), v(x1, y1)};
}

Push through_push() {
    Push p{};
    // Index i * 5 walks the diagonal, 0, 5, 10 and 15, giving an identity matrix.
    for (int i = 0; i < 4; ++i) p.transform[i * 5] = 1;
    p.viewport[0] = 480;
    p.viewport[1] = 272;
    p.viewport[2] = 1;
    p.uv_transform[0] = 1;
    p.uv_transform[1] = 1;
    return p;
}

Bmp read_bmp(const std::string& path) {
    const std::string file = test_support::read_text_file(path);
    Bmp bmp;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return bmp;
    const auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 |
               uint32_t(uint8_t(file[at + 2])) << 16 | uint32_t(uint8_t(file[at + 3])) << 24;
    };
    const uint32_t offset = u32(10);
    const uint32_t width = u32(18);
    const uint32_t height = u32(22);
    // Rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
    const size_t stride = (size_t{width} * 3 + 3) & ~size_t{3};
    if (file.size() < offset + stride * height) return bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        // Rows are stored bottom first, so y = 0 reads the last one.
        const size_t row = offset + (height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const size_t i = (size_t{y} * width + x) * 3;
            bmp.rgb[i] = uint8_t(file[row + x * 3 + 2]);
            bmp.rgb[i + 1] = uint8_t(file[row + x * 3 + 1]);
            bmp.rgb[i + 2] = uint8_t(file[row + x * 3]);
        }
    }
    return bmp;
}

}  // namespace vulkan_test
