#pragma once
// The interface layer over a shell with a window, as the media bring-up and the display
// hub use it: attached once, drawn over the game at every flip, and asked about the menu.

namespace halvard::host {
class Shell;
}

namespace halvard::ui {

// Attaches the layer to a shell that has a window.
void attach(host::Shell& shell);
// Draws the over-game layer into the shell for the coming present.
void draw_over_game();
// True once after the player chose quit; clears the request.
bool take_quit_request();
// The player asked for the menu since the last call.
bool menu_requested();
// The menu pauses the game (ui.menu_pause, or ui.menu_pause_multiplayer in a session).
bool menu_pauses();
void open_menu_over_game();
// Runs the menu modally until it is closed: true to continue the game, false when the
// player quit.
bool run_menu();

}  // namespace halvard::ui
