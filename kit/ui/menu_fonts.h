#pragma once
// The Video tab's "Text" section: the font of the game's text and its weight with a live
// preview, the fonts folder, and the font list that replaces the tab while it is open.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/fonts/font_catalog.h"

namespace halvard::ui {

void font_rows();
// Draws the open list and returns true; with `back` an open list closes instead. False
// (nothing drawn) while it is closed.
bool font_list(bool back);
bool font_list_open();

// The preview's glyph size for a display height: round(height / 272 x 14) within 8..64.
int preview_glyph_size(float display_height);
// A preview cell's width: e for full-width characters, e / 2 for those below U+0250 and
// the half-width forms U+FF61..U+FF9F.
int preview_cell_width(uint32_t code, int glyph_size);
// "Regular", "Bold", "Heavy" (2 and above).
std::string_view weight_name(uint32_t weight);
// The preview texture's drawn width after its last drawing, and its pixels (1024 x 64 RGBA).
int preview_drawn_width();
const uint8_t* preview_pixels();
// Tests only: the catalog the list shows (empty: the font library's).
void set_font_catalog_for_tests(std::vector<fonts::CatalogEntry> (*catalog)(bool& complete));
// Tests only: the list closed and the preview forgotten.
void reset_font_rows_for_tests();

}  // namespace halvard::ui
