#include "kit/gpu/bmp_writer.h"

#include <vector>

#include "runtime/replace_file.h"

namespace halvard::gpu {

namespace {

constexpr uint32_t kHeaderBytes = 54;

void put16(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    file[at] = static_cast<uint8_t>(value);
    file[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool write_bmp(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, bool bgr,
               std::string* why) {
    // The header's sizes are 32-bit: a picture whose file would not fit is refused rather
    // than written with wrapped sizes.
    const uint64_t row_bytes = (uint64_t{width} * 3 + 3) & ~uint64_t{3};
    const uint64_t image_bytes = row_bytes * height;
    const uint64_t file_bytes = image_bytes + kHeaderBytes;
    if (file_bytes > 0xFFFFFFFFull)
        return false;
    const bool has_pixels = width != 0 && height != 0;
    if (has_pixels && pixels == nullptr)
        return false;

    std::vector<uint8_t> file(file_bytes, 0);
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<uint32_t>(file_bytes));
    put32(file, 10, kHeaderBytes);
    put32(file, 14, 40);
    put32(file, 18, width);
    put32(file, 22, height);
    put16(file, 26, 1);
    put16(file, 28, 24);
    put32(file, 34, static_cast<uint32_t>(image_bytes));

    if (has_pixels) {
        const int red = bgr ? 2 : 0;
        const int blue = bgr ? 0 : 2;
        for (uint32_t i = 0; i < height; ++i) {
            const uint8_t* source = pixels + uint64_t{i} * width * 4;
            uint8_t* out = file.data() + kHeaderBytes + row_bytes * (height - 1 - i);
            for (uint32_t x = 0; x < width; ++x, source += 4, out += 3) {
                out[0] = source[blue];
                out[1] = source[1];
                out[2] = source[red];
            }
        }
    }

    // A new temporary renamed into place, so a failed write never leaves a half-written picture
    // under the final name, and a device, FIFO, link or folder there stays as it is.
    corvane::FileReplacement out;
    if (out.open(path) && out.write(file) && out.commit())
        return true;
    if (why != nullptr)
        *why = out.why();
    return false;
}

}  // namespace halvard::gpu
