/*
 * Merges several input sources into one PadState per frame and manages the single open SDL
 * gamepad. The sampler starts from bound keys and mouse buttons, then lets the gamepad, the touch
 * controls and the automatic confirm add to them; left-stick amounts stay integers until they
 * become pad bytes. Masking of buttons held when game input returned comes last, so it covers
 * every source. The gamepad pointer and its id are set and cleared together, and opening, scanning
 * and closing all rely on that.
 */
#include "kit/host/sdl_pad.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/host/gamepad_mapping.h"
#include "kit/host/input/input_actions.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::host {
namespace {

uint32_t auto_confirm_every() {
    // Read once, on the first call; later changes to the variable have no effect.
    static const uint32_t every = [] {
        const char* text = env("AUTO_CONFIRM");
        if (!text || !*text) return 0u;
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        // Text after the digits turns the feature off: "30x" gives 0, not 30.
        if (*end != '\0' || value > 0xFFFFFFFFul) return 0u;
        return static_cast<uint32_t>(value);
    }();
    return every;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

bool auto_confirm_pressed(uint32_t every, uint64_t frame) {
    // With every = 60, 60 / 8 is 7, so frames 0 to 6 of each 60 press. Below 8 the quotient is 0
    // and no frame presses.
    return every > 0 && frame % every < every / 8;
}

void SdlPad::open_gamepad(uint32_t joystick_id) {
    if (gamepad) {
        // A second report of the gamepad already in use must not close and reopen it.
        if (joystick_id == gamepad_id) return;
        const char* name = SDL_GetGamepadNameForID(joystick_id);
        if (!name || std::string(name) != script_gamepad_name) return;
        SDL_CloseGamepad(gamepad);
        gamepad = nullptr;
        gamepad_id = 0;
    }
    SDL_Gamepad* opened = SDL_OpenGamepad(joystick_id);
    if (!opened) {
        say(std::string("[pad] SDL_OpenGamepad failed: ") + SDL_GetError());
        return;
    }
    gamepad = opened;
    gamepad_id = joystick_id;
    const PadTuning t = pad_tuning();
    const char* name = SDL_GetGamepadName(opened);
    std::string line = "[pad] ";
    line += name && *name ? name : "gamepad";
    line += " connected; confirm on ";
    line += t.confirm == 0 ? "circle" : "the south button";
    line += ", right stick ";
    line += t.right_stick == 0 ? "as camera" : t.right_stick == 1 ? "as D-pad" : "off";
    say(line);
}

void SdlPad::scan_gamepads() {
    int count = 0;
    if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
        // A failed open leaves gamepad null, so the loop goes on to the next id.
        for (int i = 0; i < count && !gamepad; ++i) open_gamepad(ids[i]);
        SDL_free(ids);
    }
    if (gamepad) return;
    int joysticks = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&joysticks);
    if (ids) {
        for (int i = 0; i < joysticks; ++i) {
            // Devices with a mapping were already tried above, and a failed open has printed its
            // own message.
            if (SDL_IsGamepad(ids[i])) continue;
            const char* name = SDL_GetJoystickNameForID(ids[i]);
            say(std::string("[pad] ") + (name && *name ? name : "joystick") + " has no gamepad mapping, ignored");
        }
        SDL_free(ids);
    }
    if (joysticks == 0) say("[pad] no gamepad connected, keyboard only");
}

void SdlPad::close_gamepad(uint32_t joystick_id) {
    if (!gamepad || joystick_id != gamepad_id) return;
    SDL_CloseGamepad(gamepad);
    gamepad = nullptr;
    gamepad_id = 0;
    say("[pad] gamepad disconnected");
    // The scan opens nothing while gamepad is set, so the fields have to be cleared before it.
    scan_gamepads();
}

void SdlPad::release() {
    if (gamepad) SDL_CloseGamepad(gamepad);
    gamepad = nullptr;
    gamepad_id = 0;
}

void SdlPad::set_game_input(bool on) {
    // Only the change from off to on arms the latch; repeating "on" during play must not mask
    // buttons in use.
    if (on && !game_input) resync = true;
    game_input = on;
}

void SdlPad::set_scripted_key(uint32_t scancode, bool down) {
    if (scancode >= 1 && scancode < scripted_keys.size()) scripted_keys[scancode] = down;
}

void SdlPad::sample(bool keyboard_focus, bool mouse_captured, uint32_t mouse_buttons,
                    const input::touch::Controls* touch, uint64_t frame) {
    if (!game_input) {
        pad = PadState{};
        return;
    }
    const PadTuning t = pad_tuning();
    int key_count = 0;
    const bool* keyboard = keyboard_focus ? SDL_GetKeyboardState(&key_count) : nullptr;
    const input::ActionState actions = input::read(settings::current().bindings, [&](input::KeyCode code) {
        // Codes 513 to 517 are mouse buttons 1 to 5: 514 tests bit 2. They count only while the
        // mouse is captured.
        if (code >= 513 && code <= 517) return mouse_captured && ((mouse_buttons >> (code - 512)) & 1u) != 0;
        if (code >= 1 && code <= 511) {
            if (keyboard && code < key_count && keyboard[code]) return true;
            // Scripted keys work without keyboard focus, since this array is consulted even when
            // keyboard is null.
            return scripted_keys[code];
        }
        return false;
    });

    PadState next;
    next.buttons = actions.buttons;
    int left_x = actions.stick_x;
    int left_y = actions.stick_y;
    if (t.right_stick == 1) {
        // Any non-zero camera deflection becomes a full D-pad press, as the D-pad has no partial
        // values.
        if (actions.camera_x < 0) next.buttons |= pad_button::left;
        if (actions.camera_x > 0) next.buttons |= pad_button::right;
        if (actions.camera_y < 0) next.buttons |= pad_button::up;
        if (actions.camera_y > 0) next.buttons |= pad_button::down;
    } else if (t.right_stick == 0) {
        next.rx = static_cast<uint8_t>(128 + actions.camera_x);
        next.ry = static_cast<uint8_t>(128 + actions.camera_y);
    }
    if (gamepad) read_gamepad(gamepad, next, left_x, left_y);
    if (touch) {
        next.buttons |= touch->buttons();
        const input::touch::Point stick = touch->stick();
        // The touch stick runs from -1 to 1, so full deflection adds 127 to what the other sources
        // gave.
        left_x += static_cast<int>(std::lround(stick.x * 127.0f));
        left_y += static_cast<int>(std::lround(stick.y * 127.0f));
    }
    next.lx = pad_byte(left_x);
    next.ly = pad_byte(left_y);
    if (auto_confirm_pressed(auto_confirm_every(), frame)) next.buttons |= pad_button::circle;

    if (resync) {
        // Taken after all sources are merged, so a button held on any of them is masked.
        suppressed = next.buttons;
        resync = false;
    }
    // A released button leaves the mask at once and its next press counts: circle held at the
    // switch is hidden, let go, then reported when pressed again.
    suppressed &= next.buttons;
    next.buttons &= ~suppressed;

    if (t.trace && next != pad) say(pad_trace_line(next));
    pad = next;
}

}  // namespace halvard::host
