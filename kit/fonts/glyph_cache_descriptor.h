#pragma once
// How a game profile describes the game's own glyph cache, so that a font
// reload can make the game draw its text again. Nine words, in this order.

#include <cstdint>

namespace halvard::fonts {

struct GlyphCacheDescriptor {
    uint32_t return_address;    // ra of the sceFontGetCharGlyphImage call to watch
    uint32_t address_register;  // guest register holding the cache's address there (mod 32)
    uint32_t cell_width_offset;   // byte that must be 20
    uint32_t cell_height_offset;  // second byte that must be 20
    uint32_t size_offset;         // 16-bit value of the size check
    uint32_t table_offset;        // table of 16-bit entries a reload clears
    uint32_t table_entries;
    uint32_t size_factor;
    uint32_t size_addend;
};

}  // namespace halvard::fonts
