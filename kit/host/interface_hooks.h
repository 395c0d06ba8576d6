#pragma once
// What the display hub and the media bring-up ask of the in-game interface (kit/ui, a floor
// above the host). The program fills the table at start; an empty entry answers as an
// interface with nothing to show: nothing drawn, no quit and no menu asked for.

namespace halvard::host {

class Shell;

struct InterfaceHooks {
    // Attaches the layer to a shell that has a window; false when it cannot draw there.
    bool (*attach)(Shell& shell) = nullptr;
    // Draws the over-game layer into the shell for the coming present.
    void (*draw_over_game)() = nullptr;
    // True once after the player chose quit; clears the request.
    bool (*take_quit_request)() = nullptr;
    // The player asked for the menu since the last call.
    bool (*menu_requested)() = nullptr;
    // Whether the menu is open over the running game.
    bool (*menu_over_game)() = nullptr;
    // The menu pauses the game; empty: it does.
    bool (*menu_pauses)() = nullptr;
    void (*open_menu_over_game)() = nullptr;
    // Runs the menu modally until it is closed: true to continue the game, false when the
    // player quit; empty: true.
    bool (*run_menu)() = nullptr;
};

// The process's table; filled before the guest runs.
InterfaceHooks& interface_hooks();

}  // namespace halvard::host
