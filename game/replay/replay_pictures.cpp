/*
 * Decodes 24- and 32-bit BMP files into top-down RGB pictures and counts the pixels at which two
 * of them differ. read_bmp_file loads the bytes and leaves the parsing to decode_bmp;
 * compare_images brings pictures of unequal size to a common one first, and diff_text turns its
 * counts into the PASS or FAIL line. Both readers report failure by returning false with a message
 * in `error`.
 */
#include "game/replay/replay_pictures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "game/replay/file_bytes.h"

namespace skelda::replay {

namespace {

// Little-endian and byte by byte, so header fields may sit at unaligned offsets.
uint32_t read_u32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Nearest-sampled copy at 480x272.
RgbImage at_psp_size(const RgbImage& image) {
    RgbImage out;
    out.width = 480;
    out.height = 272;
    out.pixels.resize(480 * 272 * 3);
    for (uint32_t y = 0; y < 272; ++y) {
        // Rounds down, so the last row stays inside the source: with 544 rows, row 271 reads 271 *
        // 544 / 272 = 542.
        const uint64_t sy = uint64_t{y} * image.height / 272;
        for (uint32_t x = 0; x < 480; ++x) {
            const uint64_t sx = uint64_t{x} * image.width / 480;
            const uint8_t* from = &image.pixels[(sy * image.width + sx) * 3];
            uint8_t* to = &out.pixels[(size_t{y} * 480 + x) * 3];
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
    return out;
}

}  // namespace

std::string CaptureFolder::path(const std::string& tag) {
    return folder_.file("ge_replay_" + std::to_string(::getpid()) + "_" + tag + ".bmp");
}

bool read_bmp_file(const std::string& path, RgbImage& image, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!gerec::read_file_bytes(path, bytes)) {
        error = "cannot read " + path;
        return false;
    }
    if (!decode_bmp(bytes.data(), bytes.size(), image, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool decode_bmp(const uint8_t* bytes, uint64_t size, RgbImage& image, std::string& error) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header, so the fixed fields read
    // below are in range.
    if (size < 54 || bytes[0] != 'B' || bytes[1] != 'M') {
        error = "not a BMP file";
        return false;
    }
    if (read_u32(bytes + 14) < 40) {
        error = "BMP core header not supported";
        return false;
    }
    const uint32_t offset = read_u32(bytes + 10);
    const int32_t width = static_cast<int32_t>(read_u32(bytes + 18));
    const int32_t height = static_cast<int32_t>(read_u32(bytes + 22));
    const uint16_t bits = read_u16(bytes + 28);
    const uint32_t compression = read_u32(bytes + 30);
    // Byte positions of the channels within a file pixel; uncompressed BMPs store blue, green,
    // red, which these defaults describe.
    int red = 2, green = 1, blue = 0;
    if ((bits == 24 || bits == 32) && compression == 0) {
    } else if (bits == 32 && (compression == 3 || compression == 6) && size >= 66) {
        // The three masks follow the 40-byte header, at bytes 54 to 65, hence the minimum of 66. A
        // mask of 0x00FF0000 gives position 2.
        int* positions[3] = {&red, &green, &blue};
        for (int c = 0; c < 3; ++c) {
            const uint32_t mask = read_u32(bytes + 54 + 4 * c);
            int position = -1;
            for (int b = 0; b < 4; ++b)
                if (mask == 0xFFu << (8 * b)) position = b;
            if (position < 0) {
                char text[16];
                std::snprintf(text, sizeof text, "0x%0*X", 8, mask);
                error = std::string("BMP channel mask ") + text + " is not byte-aligned";
                return false;
            }
            *positions[c] = position;
        }
    } else {
        error = "unsupported BMP (bits " + std::to_string(bits) + ", compression " + std::to_string(compression) + ")";
        return false;
    }
    if (width < 1 || height == 0) {
        error = "BMP without pixels";
        return false;
    }
    // 64-bit sizes throughout: a crafted header must not wrap past the check.
    const uint64_t rows = height < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{height}) : uint64_t(height);
    // File rows are padded to four bytes: 5 pixels of 24 bits take 15 bytes, and (120 + 31) / 8 =
    // 18 is masked down to 16.
    const uint64_t stride = ((uint64_t(width) * bits + 31) / 8) & ~uint64_t{3};
    const uint64_t bpp = bits / 8;
    // The last row counts without its padding, so a file that ends right after its last pixel is
    // accepted.
    if (size < uint64_t{offset} + uint64_t(width) * bpp + stride * (rows - 1)) {
        error = "BMP pixel data is truncated";
        return false;
    }
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(rows);
    image.pixels.resize(static_cast<size_t>(uint64_t(width) * rows * 3));
    for (uint64_t i = 0; i < rows; ++i) {
        // A positive height means the bottom row is stored first: of 272 rows, output row 0 comes
        // from file row 271. A negative height is already top-down.
        const uint64_t file_row = height < 0 ? i : rows - 1 - i;
        const uint8_t* from = bytes + offset + file_row * stride;
        uint8_t* to = &image.pixels[static_cast<size_t>(i * uint64_t(width) * 3)];
        for (int32_t x = 0; x < width; ++x, from += bpp, to += 3) {
            to[0] = from[red];
            to[1] = from[green];
            to[2] = from[blue];
        }
    }
    return true;
}

ImageDiff compare_images(const RgbImage& a, const RgbImage& b, int tolerance) {
    const bool same = a.width == b.width && a.height == b.height;
    RgbImage scaled_a, scaled_b;
    // The scaled copies are declared outside so that these references stay valid; with equal sizes
    // they bind to the arguments and nothing is copied.
    const RgbImage& x = same ? a : (scaled_a = at_psp_size(a));
    const RgbImage& y = same ? b : (scaled_b = at_psp_size(b));
    ImageDiff diff;
    diff.width = x.width;
    diff.height = x.height;
    diff.total = uint64_t{x.width} * x.height;
    for (uint64_t p = 0; p < diff.total; ++p) {
        const uint8_t* u = &x.pixels[p * 3];
        const uint8_t* v = &y.pixels[p * 3];
        for (int c = 0; c < 3; ++c)
            if (std::abs(int{u[c]} - int{v[c]}) > tolerance) {
                // Leaving at the first channel over the tolerance counts a pixel once, even when
                // all three differ.
                ++diff.differing;
                break;
            }
    }
    // Two empty pictures give 0 rather than a division by zero.
    diff.fraction = diff.total == 0 ? 0.0 : static_cast<double>(diff.differing) / static_cast<double>(diff.total);
    return diff;
}

std::string diff_text(const ImageDiff& diff, int tolerance, double max_fraction) {
    char text[160];
    // The verdict uses the unrounded fraction: one pixel of 130560 prints as 0.000008 and fails a
    // limit of 0.
    std::snprintf(text, sizeof text, "diff %.6f (tol %d, %llu/%llu px at %ux%u) %s", diff.fraction, tolerance,
                  static_cast<unsigned long long>(diff.differing), static_cast<unsigned long long>(diff.total),
                  diff.width, diff.height, diff.fraction <= max_fraction ? "PASS" : "FAIL");
    return text;
}

}  // namespace skelda::replay
