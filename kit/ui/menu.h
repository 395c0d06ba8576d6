#pragma once
// The in-game menu: modal (the game paused inside its flip) or drawn over the running game,
// one frame function for both, its tabs (Video, Audio, Controls, Network, System), the
// confirmation of quitting and of setting up again. Main thread only.

#include <cstdint>
#include <optional>

namespace halvard::ui {

struct MenuState {
    bool paused = false;
    int32_t tab = 0;
    // The tab position being dumped under SKELDA_MENU_DUMP; -1 when no dump runs.
    int32_t dump_tab = -1;
    bool refocus = true;
    bool close = false;
    bool quit = false;
    // An item (slider, text field) was active at the end of the previous frame.
    bool item_active = false;
    // Back was pressed this frame.
    bool back = false;
    // 0 none, 1 quit, 2 set up again.
    int32_t confirm = 0;
    bool popup_shown = false;
    uint8_t binding_action = 0;
    bool capturing = false;
    bool open = false;
};

enum MenuTab : int32_t { tab_video = 0, tab_audio = 1, tab_controls = 2, tab_network = 3, tab_system = 4 };

// A fresh menu record: Video first, a dump when SKELDA_MENU_DUMP is set.
MenuState fresh_menu(bool paused);
// Whether the menu is open over the running game.
bool menu_over_game();
// The record of the menu over the game.
MenuState& over_game_menu();
// One frame of the menu; false when it is to close.
bool menu_frame(MenuState& state);
void note_menu_opened(bool paused);
void log_menu_closed(bool quitting);
// The menu over the game after menu_frame returned false: closes it, sets the quit request
// when quitting.
void close_menu_over_game();

// The tab bodies.
void audio_tab(MenuState& state);
void system_tab(MenuState& state);
void video_tab(MenuState& state);
void controls_tab(MenuState& state);
void network_tab();

// Whether SKELDA_MENU_DUMP is set (read once); tests may decide it.
bool menu_dump_enabled();
void set_menu_dump_for_tests(std::optional<bool> on);
// Tests only: closes the menu over the game and forgets the quit request.
void reset_menu_for_tests();

}  // namespace halvard::ui
