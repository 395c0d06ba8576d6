#pragma once
// The save list a game's save request opens: a strip of save icons drawn over the running
// game on the handheld's 480 x 272 layout scaled to the window, the chosen save's texts
// beside it, a confirmation before an overwrite or a delete, and the result. The savedata
// module reaches it through its save-list hook (install_save_list_screen). Main thread only.

#include <cstddef>
#include <optional>
#include <vector>

#include "kit/savedata/save_list_types.h"

namespace halvard::ui {

// Opens the list; false without a shell or without entries (on_close is then never called).
// An open list is first closed with nothing.
bool open_game_save_list(SaveListRequest request, SaveListClose on_close);
// Closes an open list with no answer.
void cancel_save_list();
bool save_list_open();
// Keys and drawing of one frame, inside the layer's frame.
void save_list_frame();

// Fills the savedata module's hook with this screen.
void install_save_list_screen();

// The layout: 480 x 272 fitted into the display, centred.
struct SaveListLayout {
    float x = 0, y = 0;  // origin in pixels
    float scale = 1;
};
SaveListLayout save_list_layout(float width, float height);

// Row i's box in layout units with the cursor at c; visible is false outside 0..272.
struct SaveListBox {
    float x = 0, y = 0, w = 0, h = 0;
    bool visible = false;
};
SaveListBox save_list_box(size_t i, size_t cursor);

// Tests only: the rows drawn in the last frame, the stage (0 browsing, 1 confirming,
// 2 result), the cursor, the choice (true "Yes"), and forgetting the icon cache.
const std::vector<size_t>& save_list_drawn_rows();
int save_list_stage();
size_t save_list_cursor();
bool save_list_choice();
size_t save_list_cached_icons();
void reset_save_list_for_tests();

}  // namespace halvard::ui
