#pragma once
// The sceLibFont module: one library and one font, whatever the game asks
// for, with every glyph in a 20 x 20 box drawn from the host's fonts.

#include <cstdint>

#include "runtime/guest_memory.h"

namespace halvard {

class HleRegistrar;

void register_font(HleRegistrar& registrar);

namespace fonts {

// The clip of a glyph-image call; the plain call's is unbounded.
struct ClipRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0x7FFFFFFF;
    int32_t height = 0x7FFFFFFF;
};

// Draws a character into the glyph buffer that the GlyphImage record at
// `image` describes, blending by the larger coverage, inside the clip.
void draw_glyph_image(corvane::GuestMemory& memory, uint32_t image, unsigned code, const ClipRect& clip);

// The reload hook: makes a game whose profile describes its glyph cache draw its text again.
void redraw_game_text();

// Tests only: forgets the found glyph cache and the recorded guest memory.
void reset_font_module_for_tests();

}  // namespace fonts

}  // namespace halvard
