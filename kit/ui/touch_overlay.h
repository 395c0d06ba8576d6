#pragma once
// The on-screen touch controls drawn over the game, under every interface window.

struct ImDrawList;

namespace halvard::input::touch {
struct Controls;
}

namespace halvard::ui {

// Draws the controls into the background draw list at the opacity (0.1..1).
void draw_touch_controls(const input::touch::Controls& controls, float opacity);
// The same into a given list.
void draw_touch_controls(ImDrawList* list, const input::touch::Controls& controls, float opacity);

}  // namespace halvard::ui
