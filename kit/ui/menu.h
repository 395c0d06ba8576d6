#pragma once
// The in-game menu.

namespace halvard::ui {

// Whether the menu is open over the running game.
bool menu_over_game();

}  // namespace halvard::ui
