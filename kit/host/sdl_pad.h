#pragma once
// The pad of a window shell: the one SDL gamepad in use and the per-frame sample that
// merges it with the bound keys and mouse buttons, keys pressed by an input script and
// the touch controls.

#include <array>
#include <cstdint>

#include "kit/host/pad_state.h"

struct SDL_Gamepad;

namespace halvard::input::touch {
struct Controls;
}

namespace halvard::host {

struct SdlPad {
    PadState pad;
    SDL_Gamepad* gamepad = nullptr;
    uint32_t gamepad_id = 0;
    bool game_input = true;
    // Set when game input comes back: the next sample masks the buttons then held.
    bool resync = false;
    uint32_t suppressed = 0;
    std::array<bool, 512> scripted_keys{};

    // Uses the joystick as the gamepad unless one is in use (the input script's virtual
    // gamepad takes over from a real one).
    void open_gamepad(uint32_t joystick_id);
    // Opens the connected gamepads in SDL's order until one is in use.
    void scan_gamepads();
    void close_gamepad(uint32_t joystick_id);
    void sample(bool keyboard_focus, bool mouse_captured, uint32_t mouse_buttons,
                const input::touch::Controls* touch, uint64_t frame);
};

}  // namespace halvard::host
