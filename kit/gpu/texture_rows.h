#pragma once
// Texel conversions shared by the guest-memory texture decoder and the snapshot decoder:
// the row and staging-end rules, the per-format colour rules and the palette entry rule.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kit/gpu/color_expand.h"
#include "kit/gpu/draw_call.h"

namespace halvard::gpu::texture_rows {

using halvard::gpu::expand5;
using halvard::gpu::expand6;

inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | (g << 8) | (b << 16) | (a << 24); }

inline uint32_t color5650(uint32_t c) {
    return rgba(expand5(c & 0x1F), expand6((c >> 5) & 0x3F), expand5((c >> 11) & 0x1F), 255);
}
inline uint32_t color5551(uint32_t c) {
    return rgba(expand5(c & 0x1F), expand5((c >> 5) & 0x1F), expand5((c >> 10) & 0x1F), ((c >> 15) & 1) * 255);
}
inline uint32_t color4444(uint32_t c) {
    return rgba((c & 0xF) * 17, ((c >> 4) & 0xF) * 17, ((c >> 8) & 0xF) * 17, ((c >> 12) & 0xF) * 17);
}

// Palette entries: 2 bytes in the 5650, 5551 and 4444 layouts, else 4 bytes taken as they are.
inline uint32_t clut_entry_size(uint32_t clut_format) { return clut_format <= 2 ? 2 : 4; }
inline uint32_t palette_color(uint32_t clut_format, uint32_t raw) {
    switch (clut_format) {
    case 0: return color5650(raw & 0xFFFF);
    case 1: return color5551(raw & 0xFFFF);
    case 2: return color4444(raw & 0xFFFF);
    default: return raw;
    }
}

// The palette entry of texel index i; below 512 with the GE's field widths.
inline uint32_t clut_entry(const TextureState& state, uint32_t index) {
    return ((index >> (state.clut_shift & 31)) & state.clut_mask) | (state.clut_offset << 4);
}

// Entries below 512 are fetched once per call; `Fetch` answers the colour of one entry.
// `Reachable(max_entry)` tells whether entries 0 to max_entry can all be fetched without a
// failure, so that a small format's index table may be filled ahead.
template <typename Fetch, typename Reachable>
class CachedPalette {
public:
    CachedPalette(Fetch fetch, Reachable reachable) : fetch_(fetch), reachable_(reachable) {}
    uint32_t operator()(uint32_t entry) {
        if (entry >= 512) [[unlikely]]
            return fetch_(entry);
        if (!have_[entry]) {
            colors_[entry] = fetch_(entry);
            have_[entry] = 1;
        }
        return colors_[entry];
    }
    bool reachable(uint32_t max_entry) const { return reachable_(max_entry); }

private:
    Fetch fetch_;
    Reachable reachable_;
    uint32_t colors_[512];
    uint8_t have_[512] = {};
};

inline uint32_t bits_of(uint8_t format) {
    constexpr uint32_t bits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
    return format < 8 ? bits[format] : 0;
}

// Bytes per texel row: bits x stride / 8, the stride being the buffer width or else the width.
inline uint32_t row_bytes_of(const TextureState& state) {
    const uint32_t stride = state.buffer_width != 0 ? state.buffer_width : state.width;
    return bits_of(state.format) * stride / 8;
}

template <typename T>
inline T load_le(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

#if defined(__GNUC__)
// Eight 16-bit texels at once in 16-bit lanes; the same numbers as the per-texel rules (the
// 6-bit quotient as 4v + (49v >> 10), equal for every 6-bit v).
using Lanes16 = uint16_t __attribute__((vector_size(16)));

template <uint8_t Format>
inline void convert8_texels(const uint8_t* in, uint32_t* out) {
    Lanes16 c;
    std::memcpy(&c, in, 16);
    Lanes16 r, g, b, a;
    if constexpr (Format == 0) {
        const Lanes16 g6 = (c >> 5) & 0x3F;
        r = ((c & 0x1F) * 1053) >> 7;
        g = (g6 << 2) + ((g6 * 49) >> 10);
        b = ((c >> 11) * 1053) >> 7;
        a = Lanes16{} + 255;
    } else if constexpr (Format == 1) {
        r = ((c & 0x1F) * 1053) >> 7;
        g = (((c >> 5) & 0x1F) * 1053) >> 7;
        b = (((c >> 10) & 0x1F) * 1053) >> 7;
        a = (c >> 15) * 255;
    } else {
        r = (c & 0xF) * 17;
        g = ((c >> 4) & 0xF) * 17;
        b = ((c >> 8) & 0xF) * 17;
        a = (c >> 12) * 17;
    }
    const Lanes16 rg = r | (g << 8);
    const Lanes16 ba = b | (a << 8);
    const Lanes16 low = __builtin_shufflevector(rg, ba, 0, 8, 1, 9, 2, 10, 3, 11);
    const Lanes16 high = __builtin_shufflevector(rg, ba, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(out, &low, 16);
    std::memcpy(out + 4, &high, 16);
}
#endif

template <uint8_t Format>
inline void convert16(const uint8_t* row, uint32_t n, uint32_t* out) {
    uint32_t x = 0;
#if defined(__GNUC__)
    for (; x + 8 <= n; x += 8)
        convert8_texels<Format>(row + 2 * x, out + x);
#endif
    for (; x < n; ++x) {
        const uint32_t c = load_le<uint16_t>(row + 2 * x);
        out[x] = Format == 0 ? color5650(c) : Format == 1 ? color5551(c) : color4444(c);
    }
}

template <uint8_t Format, typename Palette>
void convert_row(const uint8_t* __restrict row, uint32_t n, const TextureState& state, Palette& palette,
                 const uint32_t* index_colors, uint32_t* __restrict out) {
    if constexpr (Format <= 2) {
        convert16<Format>(row, n, out);
    } else if constexpr (Format == 3) {
        std::memcpy(out, row, size_t{n} * 4);
    } else if constexpr (Format == 4) {
        if (index_colors) {
            for (uint32_t x = 0; x + 1 < n; x += 2) {
                out[x] = index_colors[row[x >> 1] & 0xF];
                out[x + 1] = index_colors[row[x >> 1] >> 4];
            }
            if (n & 1)
                out[n - 1] = index_colors[row[n >> 1] & 0xF];
            return;
        }
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t byte = row[x >> 1];
            out[x] = palette(clut_entry(state, (x & 1) ? byte >> 4 : byte & 0xF));
        }
    } else if constexpr (Format == 5) {
        if (index_colors) {
            for (uint32_t x = 0; x < n; ++x)
                out[x] = index_colors[row[x]];
            return;
        }
        for (uint32_t x = 0; x < n; ++x)
            out[x] = palette(clut_entry(state, row[x]));
    } else if constexpr (Format == 6 || Format == 7) {
        constexpr uint32_t size = Format == 6 ? 2 : 4;
        auto index_at = [row](uint32_t x) {
            return Format == 6 ? uint32_t{load_le<uint16_t>(row + 2 * x)} : load_le<uint32_t>(row + 4 * x);
        };
        if (index_colors) {
            // index_colors holds every entry below 512 that the state's fields can name.
            const uint32_t shift = state.clut_shift & 31, mask = state.clut_mask, base = state.clut_offset << 4;
            for (uint32_t x = 0; x < n; ++x)
                out[x] = index_colors[((index_at(x) >> shift) & mask) | base];
            return;
        }
        static_cast<void>(size);
        for (uint32_t x = 0; x < n; ++x)
            out[x] = palette(clut_entry(state, index_at(x)));
    }
}

template <uint8_t Format, typename Palette>
void convert_rows_of(const uint8_t* bytes, uint64_t total, const TextureState& state, uint32_t row_bytes,
                     Palette& palette, uint32_t* out) {
    constexpr uint64_t bits = Format == 4 ? 4 : Format == 5 ? 8 : (Format == 3 || Format == 7) ? 32 : 16;
    const uint32_t width = state.width;
    // CLUT4 and CLUT8 look their colours up by texel index when every entry an index can name
    // is reachable: the same colours as entry by entry, fetched ahead.
    uint32_t index_colors[512];
    const uint32_t* by_index = nullptr;
    if constexpr (Format == 6 || Format == 7) {
        // Wider indices look their colour up by entry: every entry the fields can name, when
        // all of them lie below 512 and are reachable, fetched ahead.
        const uint64_t max_entry = uint64_t{state.clut_mask} | (uint64_t{state.clut_offset} << 4);
        if (max_entry < 512 && uint64_t{width} * state.height >= 1024 &&
            palette.reachable(static_cast<uint32_t>(max_entry))) {
            for (uint32_t i = 0; i <= max_entry; ++i)
                index_colors[i] = palette(i);
            by_index = index_colors;
        }
    }
    if constexpr (Format == 4 || Format == 5) {
        constexpr uint32_t indices = Format == 4 ? 16 : 256;
        uint32_t max_entry = 0;
        for (uint32_t i = 0; i < indices; ++i)
            max_entry = std::max(max_entry, clut_entry(state, i));
        if ((Format == 4 || uint64_t{width} * state.height >= 1024) && palette.reachable(max_entry)) {
            for (uint32_t i = 0; i < indices; ++i)
                index_colors[i] = palette(clut_entry(state, i));
            by_index = index_colors;
        }
    }
    for (uint32_t y = 0; y < state.height; ++y) {
        const uint64_t start = uint64_t{y} * row_bytes;
        if (start >= total)
            break;
        // A texel is converted only when all its bytes lie before the end of the staging bytes.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(width, (total - start) * 8 / bits));
        convert_row<Format>(bytes + start, n, state, palette, by_index, out + size_t{y} * width);
    }
}

// Converts the rows of a linear texture of format 0-7 into `out` (width x height texels,
// already opaque black); texels whose bytes pass `total` keep their value.
template <typename Palette>
void convert_rows(const uint8_t* bytes, uint64_t total, const TextureState& state, uint32_t row_bytes,
                  Palette& palette, uint32_t* out) {
    switch (state.format) {
    case 0: convert_rows_of<0>(bytes, total, state, row_bytes, palette, out); break;
    case 1: convert_rows_of<1>(bytes, total, state, row_bytes, palette, out); break;
    case 2: convert_rows_of<2>(bytes, total, state, row_bytes, palette, out); break;
    case 3: convert_rows_of<3>(bytes, total, state, row_bytes, palette, out); break;
    case 4: convert_rows_of<4>(bytes, total, state, row_bytes, palette, out); break;
    case 5: convert_rows_of<5>(bytes, total, state, row_bytes, palette, out); break;
    case 6: convert_rows_of<6>(bytes, total, state, row_bytes, palette, out); break;
    case 7: convert_rows_of<7>(bytes, total, state, row_bytes, palette, out); break;
    default: break;
    }
}

}  // namespace halvard::gpu::texture_rows
