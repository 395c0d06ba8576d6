#pragma once
// The program's one BMP writer, used by every capture and screenshot.

#include <cstdint>
#include <string>

namespace halvard::gpu {

// Writes width x height pixels of 4 bytes (R, G, B, A; with bgr B, G, R, A), rows from the
// top without padding, as a 24-bit bottom-up BMP file; the fourth byte is dropped. The file
// appears whole under `path` or not at all. False when it could not be written (nothing is
// thrown), or when the picture is too large for the format's 32-bit sizes; then *why (when given)
// says why the file could not be written ("a folder", "not a regular file", "No space left on
// device"). A device, FIFO, link or folder at `path` is never replaced.
bool write_bmp(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, bool bgr,
               std::string* why = nullptr);

}  // namespace halvard::gpu
