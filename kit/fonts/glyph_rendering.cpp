// Measuring characters for the 20-pixel cell and rasterising them at a
// subpixel offset, both cached until the next reload.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "kit/fonts/font_faces.h"

namespace halvard::fonts {

namespace {

// Pixels with y growing downwards; x1 and y1 lie one past the last column and row, and all zeros
// stand for a glyph without a box.
struct PixelBox {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Font units have y growing upwards, hence the swapped and negated y values. Near edges round down
// and far edges up, so partly covered pixels count: x from 64 to 640 at scale 1/64 gives 1..10,
// and a shift of 0.5 widens it to 1..11.
PixelBox pixel_box(const stbtt_fontinfo& font, int glyph, float scale, float shift_x, float shift_y) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stbtt_GetGlyphBox(&font, glyph, &x0, &y0, &x1, &y1)) return {};
    return {static_cast<int32_t>(std::floor(static_cast<float>(x0) * scale + shift_x)),
            static_cast<int32_t>(std::floor(static_cast<float>(-y1) * scale + shift_y)),
            static_cast<int32_t>(std::ceil(static_cast<float>(x1) * scale + shift_x)),
            static_cast<int32_t>(std::ceil(static_cast<float>(-y0) * scale + shift_y))};
}

// A subpixel offset in 64ths: truncated toward zero and limited to 0..63.
uint32_t subpixel(float offset) {
    const float sixty_fourths = offset * 64.0f;
    // Written as a negation so that NaN also gives 0 and never reaches the cast.
    if (!(sixty_fourths > 0)) return 0;
    if (sixty_fourths >= 63) return 63;
    return static_cast<uint32_t>(sixty_fourths);
}

// Limits the shrinking in glyph_entry, since outward rounding can leave a box too large even after
// a proportional cut.
constexpr int max_measurements = 8;

}  // namespace

// Tries the chosen face before the fallback, then caches the result. A code found in neither is
// cached too, with a null face and default metrics, so the search isn't repeated.
const FontSet::GlyphEntry& FontSet::glyph_entry(unsigned code) {
    ensure_loaded();
    if (auto it = entries_.find(code); it != entries_.end()) return it->second;
    GlyphEntry entry;
    for (const Face* face : {static_cast<const Face*>(chosen_.get()), static_cast<const Face*>(fallback_.get())}) {
        // Past Unicode no face has a glyph, and a code above INT_MAX would reach
        // stb_truetype's lookup as a negative index.
        if (face == nullptr || code > 0x10FFFF) continue;
        const int glyph = stbtt_FindGlyphIndex(&face->font, static_cast<int>(code));
        if (glyph != 0) {
            entry.face = face;
            entry.glyph = glyph;
            break;
        }
    }
    if (entry.face == nullptr) {
        if (missing_.insert(code).second) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", code);
            std::cout << "[font] no font has U+" << hex << "; it is left blank\n" << std::flush;
        }
        return entries_.emplace(code, entry).first->second;
    }

    const stbtt_fontinfo& font = entry.face->font;
    int advance_units = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&font, entry.glyph, &advance_units, &bearing);

    // Thickening in render adds weight_ columns, so they are set aside here: weight 2 leaves 16
    // for the outline and 18 in total.
    const int32_t max_width = 18 - static_cast<int32_t>(weight_);
    float scale = entry.face->scale;
    PixelBox box;
    int32_t w = 0, h = 0;
    for (int n = 0; n < max_measurements; ++n) {
        box = pixel_box(font, entry.glyph, scale, 0, 0);
        w = box.x1 - box.x0;
        h = box.y1 - box.y0;
        if (w <= max_width && h <= 20) break;
        // The tighter dimension decides: a box 15 wide and 25 high at weight 0 is scaled by 20/25
        // = 0.8.
        scale *= std::min({20.0f / static_cast<float>(std::max(h, 1)),
                           static_cast<float>(max_width) / static_cast<float>(std::max(w, 1)), 0.97f});
    }

    GlyphMetrics& m = entry.metrics;
    m.width = std::max(w, 0) + (w > 0 ? static_cast<int32_t>(weight_) : 0);
    m.advance = scale * static_cast<float>(advance_units);
    m.found = true;
    if (m.width > 0 && h > 0) {
        m.height = h;
        // Keeps column 0 free and the right edge at 19 or less: width 10 with x0 = 12 is moved to
        // 9.
        m.left = box.x0 < 1 ? 1 : std::min(19 - m.width, box.x0);
        // The inner bound stops the glyph rising above the cell's first row, the outer one stops
        // it passing the 20th. With baseline 17, h = 15 and y0 = -10, 10 is raised to 12, and the
        // result is 11.
        m.top = std::max(std::min(baseline_, -box.y0), h + baseline_ - 20) - baseline_ + 16;
        m.advance = std::max(m.advance, static_cast<float>(m.left + m.width));
    } else {
        // A blank such as a space still counts as found and keeps its scaled advance.
        m.width = m.height = m.left = m.top = 0;
    }
    entry.weight = weight_;
    entry.scale = scale;
    // The box corner before clamping; render subtracts it to find how far a subpixel shift moved
    // the bitmap.
    entry.x0 = box.x0;
    entry.y0 = box.y0;
    return entries_.emplace(code, entry).first->second;
}

GlyphMetrics FontSet::metrics(unsigned code) { return glyph_entry(code).metrics; }

GlyphBitmap FontSet::render(unsigned code, float x, float y) {
    ensure_loaded();
    const uint32_t sx = subpixel(x);
    const uint32_t sy = subpixel(y);
    // Both offsets stay below 64, so six bits each can't collide: U+0041 with sx = 32 and sy = 0
    // gives 0x41800.
    const uint64_t key = (uint64_t{code} << 12) | (sx << 6) | sy;
    if (auto it = bitmaps_.find(key); it != bitmaps_.end()) return it->second;

    const GlyphEntry& entry = glyph_entry(code);
    GlyphBitmap bitmap;
    if (entry.face != nullptr && entry.metrics.width >= 1) {
        const float shift_x = static_cast<float>(sx) / 64.0f;
        const float shift_y = static_cast<float>(sy) / 64.0f;
        const PixelBox box = pixel_box(entry.face->font, entry.glyph, entry.scale, shift_x, shift_y);
        bitmap.width = std::max(box.x1 - box.x0, 0);
        bitmap.height = std::max(box.y1 - box.y0, 0);
        // Usually 0, or 1 when the shift carries the edge into the next pixel: an edge at 1.75
        // shifted by 0.5 starts in column 2 instead of 1.
        bitmap.left = box.x0 - entry.x0;
        bitmap.top = box.y0 - entry.y0;
        bitmap.pixels.assign(static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height), 0);
        if (!bitmap.pixels.empty())
            stbtt_MakeGlyphBitmapSubpixel(&entry.face->font, bitmap.pixels.data(), bitmap.width, bitmap.height,
                                          bitmap.width, entry.scale, entry.scale, shift_x, shift_y, entry.glyph);
        const int32_t weight = static_cast<int32_t>(entry.weight);
        if (weight > 0 && !bitmap.pixels.empty()) {
            const int32_t wide = bitmap.width + weight;
            std::vector<uint8_t> thick(static_cast<size_t>(wide) * static_cast<size_t>(bitmap.height), 0);
            for (int32_t r = 0; r < bitmap.height; ++r) {
                const uint8_t* source = bitmap.pixels.data() + static_cast<size_t>(r) * bitmap.width;
                for (int32_t c = 0; c < wide; ++c) {
                    uint8_t v = 0;
                    // Takes the maximum of the pixel and its weight neighbours to the left, which
                    // can't overflow a byte as a sum could. At weight 1 the row 0, 200, 0 becomes
                    // 0, 200, 200, 0.
                    for (int32_t k = 0; k <= weight; ++k)
                        if (c - k >= 0 && c - k < bitmap.width) v = std::max(v, source[c - k]);
                    thick[static_cast<size_t>(r) * wide + c] = v;
                }
            }
            bitmap.pixels = std::move(thick);
            bitmap.width = wide;
        }
    }
    return bitmaps_.emplace(key, std::move(bitmap)).first->second;
}

}  // namespace halvard::fonts
