#pragma once
// The interface layer over a window shell: the one Dear ImGui context with its fonts, the
// event hook that sees every event before the shell, the latches screens poll (quit, menu
// toggle, back, dropped file, captured binding), the interface size every widget measures
// from, and the modal loop in which the setup screens and the paused menu live.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

union SDL_Event;

namespace halvard::host {
class Shell;
}

namespace halvard::ui {

struct Layer {
    host::Shell* shell = nullptr;
    // A menu or screen is open and takes the input; otherwise events go on to the game.
    bool interactive = false;
    // Never cleared once set.
    bool quit_requested = false;
    // 1 when the last input came from a gamepad, 0 after keyboard or mouse input.
    uint32_t pad_active = 0;
    // The interface size in pixels; 0 until the first frame.
    float size = 0.0f;
    // Help text of the focused or hovered row; emptied at every frame start.
    std::string status_text;
    int64_t escape_time = 0;
    bool escape_pending = false;
    int64_t pad_button_time = 0;
    bool pad_nav_ready = false;
    bool menu_toggle = false;
    bool back = false;
    bool capture_armed = false;
    std::optional<uint16_t> captured;
    std::optional<std::filesystem::path> dropped_file;

    static Layer& get();

    bool attach(host::Shell& shell);
    bool handle_event(const SDL_Event& event);
    void set_interactive(bool on);
    bool confirm_south() const;
    void begin_binding_capture();
    std::optional<uint16_t> take_captured_binding();
    void resolve_escape();
    bool take_menu_toggle();
    bool take_back();
    std::optional<std::filesystem::path> take_dropped_file();
    void apply_theme();
    void begin_frame();
    void end_frame();
    // The modal loop: true when `frame` ended it by returning false, false on a quit.
    bool run(const std::function<bool()>& frame, bool over_game);

    // Tests only: drops the context and every field, as at process start.
    void reset_for_tests();
};

// The clocks the layer and the screens read: steady-clock nanoseconds and the modal loop's
// pacing sleep. Tests replace them so nothing ever sleeps.
struct LayerClock {
    int64_t (*now_ns)() = nullptr;
    void (*sleep_ns)(int64_t ns) = nullptr;
};
LayerClock& layer_clock();
int64_t now_ns();

// The interface size for a display height: round(height x 0.034) within 16..72.
float interface_size(float display_height);
// Nothing a player reads is drawn smaller, in pixels: the row text at the smallest interface
// size, and the labels, notes and help beside it.
inline constexpr float kSmallestTextSize = 9.0f;
// A panel's height, in interface sizes, that holds its title, a tab bar, five rows and the
// footer.
inline constexpr float kPanelHeightUnits = 23.0f;
// The width, in interface sizes, that a panel's rows, tab bar and footer keys need side by
// side: what a 4:3 window gives them.
inline constexpr float kPanelWidthUnits = 36.0f;
// A narrow panel, as a portrait window gives: its tab bar still fits across, while rows put
// their value under their label and footer keys wrap, which takes the height of these units.
inline constexpr float kNarrowPanelWidthUnits = 28.0f;
inline constexpr float kNarrowPanelHeightUnits = 30.0f;
// The size the layer draws at: interface_size, made smaller when the window is too low or
// too narrow for a panel of those units (the wide or the narrow one, whichever allows the
// larger size), so the panel shrinks rather than being cut; never below kSmallestTextSize.
float fitted_interface_size(float display_width, float display_height);
// The smallest window, in pixels, whose interface keeps kSmallestTextSize with a unit of
// height to spare: the layer sets it as the window's minimum size.
struct WindowSize {
    int width = 0;
    int height = 0;
};
WindowSize smallest_window();
// The margin around a panel in a display of that size.
float panel_margin(float display_width, float display_height);
// The Dear ImGui version this build was compiled against.
const char* imgui_version();

bool attach(host::Shell& shell);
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
// The status overlay drawn over the game; the program installs none.
void set_status_overlay(bool (*visible)(), void (*draw)());
// The installed status overlay: whether it shows, and its drawing (nothing when none).
bool status_overlay_visible();
void draw_status_overlay();

}  // namespace halvard::ui
