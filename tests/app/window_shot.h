#pragma once
// The window captures of the input script's "shot" steps (24-bit bottom-up BMP files) read
// back for their pixels.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "program_run.h"

namespace app_test {

using Rgb = std::array<int, 3>;

struct Shot {
    uint32_t width = 0, height = 0;
    std::string file;
    uint32_t offset = 0, row = 0;
    Rgb at(uint32_t x, uint32_t y) const {
        const size_t i = offset + size_t{height - 1 - y} * row + size_t{x} * 3;
        return {uint8_t(file[i + 2]), uint8_t(file[i + 1]), uint8_t(file[i])};
    }
};

// The little-endian word at `at` of a file's bytes, as the BMP header holds its numbers.
inline uint32_t le32(const std::string& b, size_t at) {
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Empty on anything but a whole 24-bit BMP.
inline Shot read_shot(const fs::path& path) {
    Shot s;
    s.file = read_file(path);
    if (s.file.size() < 54 || s.file[0] != 'B' || s.file[1] != 'M') return {};
    s.offset = le32(s.file, 10);
    s.width = le32(s.file, 18);
    s.height = le32(s.file, 22);
    s.row = (s.width * 3 + 3) / 4 * 4;
    if (uint8_t(s.file[28]) != 24 || s.file.size() < s.offset + size_t{s.row} * s.height) return {};
    return s;
}

inline bool near(Rgb a, Rgb b, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// The interface's window colour (0x1E, 0x15, 0x0F at 246/255) over a black background.
constexpr Rgb kPanel{30, 20, 14};
// The accent colour (0xD9, 0xA6, 0x4B) of the rule under a panel's title, at its left end.
constexpr Rgb kAccent{217, 166, 75};

}  // namespace app_test
