#include "kit/movie/picture_convert.h"

#include <algorithm>
#include <span>
#include <vector>

#include "kit/hle/hle_helpers.h"

namespace halvard::movie {

namespace {

constexpr uint32_t address_mask = 0x1FFFFFFF;

uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Whether row bytes at a row address reckoned in 64 bits lie in guest memory: a row past
// 4 GiB never wraps back onto a low address.
bool row_inside(const corvane::GuestMemory& memory, uint64_t target, size_t row_bytes) {
    return target <= 0xFFFFFFFFu && memory.contains(static_cast<uint32_t>(target), row_bytes);
}

}  // namespace

Rgb ycbcr_to_rgb(int y, int cb, int cr, bool full_range) {
    const int32_t m = full_range ? 65536 * y : 76309 * (y - 16);
    const int32_t u = cb - 128;
    const int32_t v = cr - 128;
    return {clamp_byte((m + 91881 * v) >> 16), clamp_byte((m - 46802 * v - 22554 * u) >> 16),
            clamp_byte((m + 116130 * u) >> 16)};
}

uint32_t pack_pixel(Rgb c, uint32_t mode) {
    switch (mode) {
    case 0:
        return uint32_t{c.r} >> 3 | (uint32_t{c.g} >> 2) << 5 | (uint32_t{c.b} >> 3) << 11;
    case 1:
        return uint32_t{c.r} >> 3 | (uint32_t{c.g} >> 3) << 5 | (uint32_t{c.b} >> 3) << 10 | 0x8000;
    case 2:
        return uint32_t{c.r} >> 4 | (uint32_t{c.g} >> 4) << 4 | (uint32_t{c.b} >> 4) << 8 | 0xF000;
    default:
        return uint32_t{c.r} | uint32_t{c.g} << 8 | uint32_t{c.b} << 16 | 0xFF000000u;
    }
}

uint32_t write_picture_rows(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t mode,
                            const Picture& picture, uint32_t columns, uint32_t rows, bool stop_outside) {
    columns = std::min(columns, picture.width);
    rows = std::min(rows, picture.height);
    const uint32_t b = bytes_per_pixel(mode);
    const uint32_t chroma_width = picture.chroma_width();
    const size_t row_bytes = size_t{columns} * b;
    std::vector<uint8_t> line(row_bytes);
    const int32_t luma_scale = picture.full_range ? 65536 : 76309;
    const int32_t luma_offset = picture.full_range ? 0 : 16;
    const uint64_t row_step = uint64_t{stride} * b;
    // Every row is checked before the first is written: a picture that leaves guest memory
    // is dropped whole, or, with stop_outside, cut before its first row outside.
    for (uint32_t r = 0; r < rows; ++r) {
        if (row_inside(memory, address + r * row_step, row_bytes))
            continue;
        if (!stop_outside) {
            log_once("movie-picture-outside", "[mpeg] a movie picture's rows leave guest memory; dropping it");
            return 0;
        }
        rows = r;
        break;
    }
    for (uint32_t r = 0; r < rows; ++r) {
        const auto target = static_cast<uint32_t>(address + r * row_step);
        // Straight into guest memory when the row lies in one region and no write
        // watch is armed; else through copy_in, which reports to the watch.
        uint8_t* direct = memory.watch_armed ? nullptr : memory.raw_pointer(target, row_bytes);
        uint8_t* out = direct != nullptr ? direct : line.data();
        const uint8_t* y_row = picture.y.data() + size_t{r} * picture.width;
        const uint8_t* cb_row = picture.cb.data() + size_t{r / 2} * chroma_width;
        const uint8_t* cr_row = picture.cr.data() + size_t{r / 2} * chroma_width;
        for (uint32_t c = 0; c < columns; ++c) {
            // The same arithmetic as ycbcr_to_rgb, with the chroma terms shared by a pixel pair.
            const int32_t u = cb_row[c / 2] - 128;
            const int32_t v = cr_row[c / 2] - 128;
            const int32_t m = luma_scale * (y_row[c] - luma_offset);
            const Rgb colour{clamp_byte((m + 91881 * v) >> 16), clamp_byte((m - 46802 * v - 22554 * u) >> 16),
                             clamp_byte((m + 116130 * u) >> 16)};
            if (b == 4) {
                out[0] = colour.r;
                out[1] = colour.g;
                out[2] = colour.b;
                out[3] = 0xFF;
                out += 4;
            } else {
                const uint32_t pixel = pack_pixel(colour, mode);
                out[0] = static_cast<uint8_t>(pixel);
                out[1] = static_cast<uint8_t>(pixel >> 8);
                out += 2;
            }
        }
        if (direct == nullptr)
            memory.copy_in(target, std::span<const uint8_t>(line));
    }
    return rows;
}

void write_picture_rgb(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t mode,
                       const Picture& picture) {
    write_picture_rows(memory, address, stride, mode, picture, std::min(picture.width, stride), picture.height);
}

uint64_t ycbcr_bytes(const Picture& picture) {
    return uint64_t{picture.width} * picture.height + 2 * uint64_t{picture.chroma_width()} * picture.chroma_height();
}

void PictureStore::record(uint32_t address, const Picture& picture) {
    const uint64_t start = address & address_mask;
    const uint64_t end = start + ycbcr_bytes(picture);
    // Entries never overlap one another, so only the one starting below the write
    // and those starting inside it can overlap it.
    auto it = pictures.lower_bound(static_cast<uint32_t>(start));
    if (it != pictures.begin()) {
        auto before = std::prev(it);
        if (before->first + ycbcr_bytes(before->second) > start)
            it = before;
    }
    while (it != pictures.end() && it->first < std::max(end, start + 1))
        it = pictures.erase(it);
    pictures[static_cast<uint32_t>(start)] = picture;
}

const Picture* PictureStore::find(uint32_t address) const {
    auto it = pictures.find(address & address_mask);
    return it == pictures.end() ? nullptr : &it->second;
}

void write_picture_ycbcr(corvane::GuestMemory& memory, PictureStore& store, uint32_t address, const Picture& picture) {
    memory.copy_in(address, std::span<const uint8_t>(picture.y));
    const uint32_t cb_at = address + picture.width * picture.height;
    memory.copy_in(cb_at, std::span<const uint8_t>(picture.cb));
    memory.copy_in(cb_at + static_cast<uint32_t>(picture.cb.size()), std::span<const uint8_t>(picture.cr));
    store.record(address, picture);
}

}  // namespace halvard::movie
