#pragma once
// Decoded movie pictures into guest memory: converted to the guest's 16- or
// 32-bit pixels, or written as raw YCbCr planes and remembered in a picture
// store for a later conversion (sceMpegAvcCsc, sceJpegCsc).

#include <cstdint>
#include <map>

#include "kit/movie/avc_decoder.h"
#include "runtime/guest_memory.h"

namespace halvard::movie {

// 0 = 5-6-5, 1 = 5-5-5-1, 2 = 4-4-4-4, 3 = 8-8-8-8.
constexpr uint32_t bytes_per_pixel(uint32_t mode) { return mode == 3 ? 4 : 2; }

struct Rgb {
    uint8_t r, g, b;
};
Rgb ycbcr_to_rgb(int y, int cb, int cr, bool full_range);
// The guest pixel of a colour in a mode, in its low 16 or 32 bits (little-endian in memory).
uint32_t pack_pixel(Rgb colour, uint32_t mode);

// The picture's top-left columns x rows converted at address, row r at
// address + r x stride x bytes (reckoned in 64 bits); the rest of each row
// stays untouched. A picture with a row outside guest memory is dropped
// (logged once), unless stop_outside asks to write the rows before that row.
// Answers the rows written.
uint32_t write_picture_rows(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t mode,
                            const Picture& picture, uint32_t columns, uint32_t rows, bool stop_outside = false);
// The whole picture, each row cut to the stride.
void write_picture_rgb(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t mode,
                       const Picture& picture);

// The bytes of a picture's three planes, one after the other.
uint64_t ycbcr_bytes(const Picture& picture);

// Copies of the pictures written in YCbCr form, by guest address (segment bits
// masked). A write drops the stored pictures whose ranges it overlaps, since
// their copies no longer match guest memory.
class PictureStore {
public:
    void record(uint32_t address, const Picture& picture);
    const Picture* find(uint32_t address) const;
    size_t size() const { return pictures.size(); }
    void clear() { pictures.clear(); }

private:
    std::map<uint32_t, Picture> pictures;
};

// The three planes at address, then the copy recorded in the store.
void write_picture_ycbcr(corvane::GuestMemory& memory, PictureStore& store, uint32_t address, const Picture& picture);

}  // namespace halvard::movie
