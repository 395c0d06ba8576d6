#pragma once
// The gamepad list and the per-frame pad sampler of the windowed shells: bound
// keys and mouse buttons, one SDL gamepad, the touch controls, keys held by an
// input script and the optional automatic confirm press, merged into one pad.

#include <array>
#include <cstdint>

#include "kit/host/pad_state.h"

struct SDL_Gamepad;

namespace halvard::input::touch {
struct Controls;
}

namespace halvard::host {

// The name of the virtual gamepad an input script attaches; it displaces any other.
inline constexpr const char* script_gamepad_name = "Halvard input script";

struct SdlPad {
    PadState pad;                  // the last sample
    SDL_Gamepad* gamepad = nullptr;  // the one gamepad in use
    uint32_t gamepad_id = 0;
    bool game_input = true;
    bool resync = false;           // the next sample latches the buttons then held
    uint32_t suppressed = 0;       // buttons held when game input came back, masked until released
    std::array<bool, 512> scripted_keys{};  // by scancode, 1..511

    // One gamepad at a time, the first one wins, except the script's virtual gamepad.
    void open_gamepad(uint32_t joystick_id);
    // Opens the connected gamepads in SDL's order until one is in use.
    void scan_gamepads();
    // Forgets the gamepad in use when it is this one, and scans again.
    void close_gamepad(uint32_t joystick_id);
    // Closes the gamepad in use without a rescan (the shell's shutdown).
    void release();

    // Game input on or off; switching it back on masks the buttons then held.
    void set_game_input(bool on);
    void set_scripted_key(uint32_t scancode, bool down);

    // mouse_buttons: bit n while SDL mouse button n is down; touch: null when not in use.
    void sample(bool keyboard_focus, bool mouse_captured, uint32_t mouse_buttons,
                const input::touch::Controls* touch, uint64_t frame);
};

// Whether the automatic confirm (every n frames, circle for the first eighth) presses on frame.
bool auto_confirm_pressed(uint32_t every, uint64_t frame);

}  // namespace halvard::host
