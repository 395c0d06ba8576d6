/*
 * Builds PNG files in memory and puts them, or plain text, on disk. The pixel helpers end in png,
 * which lays out signature, header, optional palette, one compressed data chunk and the end chunk,
 * each chunk framed with its length and checksum. The rows are not compared with the header, so a
 * caller who wants a valid picture must pass matching ones, and claimed_png can promise a size its
 * data does not have.
 */
#pragma once
// Small PNG files for the tests, written with zlib: any colour type and bit depth, or a header
// that claims whatever size a case needs.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace pack_test {

// Most significant byte first, as PNG stores its numbers: 0x01020304 becomes 01 02 03 04.
inline void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length counts the data alone, while the checksum covers type and data together. Four
// characters are read from type, whatever follows them.
inline void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// rows: the raw scanlines without filter bytes (each gets filter 0).
inline std::vector<uint8_t> png(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                                const std::vector<std::vector<uint8_t>>& rows,
                                const std::vector<uint8_t>& palette = {}) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    // The three zeros are the compression method, the filter method and no interlacing.
    header.insert(header.end(), {bit_depth, colour_type, 0, 0, 0});
    chunk(out, "IHDR", header);
    if (!palette.empty()) chunk(out, "PLTE", palette);
    std::vector<uint8_t> raw;
    for (const auto& row : rows) {
        raw.push_back(0);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    // compressBound gives the worst case to allocate; compress2 then overwrites size with the
    // bytes really used, and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(size);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// rgba must hold at least width * height * 4 bytes, rows from top to bottom without padding.
inline std::vector<uint8_t> rgba_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    std::vector<std::vector<uint8_t>> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y].assign(rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
    return png(width, height, 8, 6, rows);
}

// The lowest byte of rgba is red and the highest alpha: 0xFF0000FF is opaque red, 0xFF00FF00
// opaque green.
inline std::vector<uint8_t> solid_png(uint32_t width, uint32_t height, uint32_t rgba) {
    std::vector<uint8_t> pixels;
    pixels.reserve(size_t{width} * height * 4);
    for (uint32_t i = 0; i < width * height; ++i)
        for (int c = 0; c < 4; ++c) pixels.push_back(static_cast<uint8_t>(rgba >> (8 * c)));
    return rgba_png(width, height, pixels);
}

// A header claiming width × height with one tiny data chunk behind it.
inline std::vector<uint8_t> claimed_png(uint32_t width, uint32_t height) {
    // One row of four bytes is a single RGBA pixel, so only a claim of 1 × 1 would fit the data.
    return png(width, height, 8, 6, {{0, 0, 0, 0}});
}

// The parent folders are made first, since opening a stream does not create them. The stream is a
// temporary, so the file is closed when the function returns.
inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace pack_test
