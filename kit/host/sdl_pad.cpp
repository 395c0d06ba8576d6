#include "kit/host/sdl_pad.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kit/host/gamepad_mapping.h"
#include "kit/host/input/input_actions.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::host {
namespace {

uint32_t auto_confirm_period() {
    static const uint32_t period = [] {
        const char* text = env("AUTO_CONFIRM");
        return text == nullptr ? 0u : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    }();
    return period;
}

}  // namespace

void SdlPad::open_gamepad(uint32_t joystick_id) {
    if (gamepad != nullptr) {
        const char* name = SDL_GetGamepadNameForID(joystick_id);
        if (name == nullptr || std::string(name) != "Halvard input script") return;
        SDL_CloseGamepad(gamepad);
        gamepad = nullptr;
    }
    SDL_Gamepad* opened = SDL_OpenGamepad(joystick_id);
    if (opened == nullptr) {
        std::cout << "[pad] SDL_OpenGamepad failed: " << SDL_GetError() << std::endl;
        return;
    }
    gamepad = opened;
    gamepad_id = joystick_id;
    const PadTuning t = pad_tuning();
    const char* name = SDL_GetGamepadName(opened);
    std::cout << "[pad] " << (name != nullptr ? name : "gamepad") << " connected; confirm on "
              << (t.confirm == 0 ? "circle" : "the south button") << ", right stick "
              << (t.right_stick == 0 ? "as camera" : t.right_stick == 1 ? "as D-pad" : "off") << std::endl;
}

void SdlPad::scan_gamepads() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    for (int i = 0; i < count && gamepad == nullptr; ++i)
        if (SDL_IsGamepad(ids[i])) open_gamepad(ids[i]);
    if (gamepad == nullptr) {
        for (int i = 0; i < count; ++i) {
            if (SDL_IsGamepad(ids[i])) continue;
            const char* name = SDL_GetJoystickNameForID(ids[i]);
            std::cout << "[pad] " << (name != nullptr ? name : "joystick") << " has no gamepad mapping, ignored"
                      << std::endl;
        }
        if (count == 0) std::cout << "[pad] no gamepad connected, keyboard only" << std::endl;
    }
    SDL_free(ids);
}

void SdlPad::close_gamepad(uint32_t joystick_id) {
    if (gamepad == nullptr || joystick_id != gamepad_id) return;
    SDL_CloseGamepad(gamepad);
    gamepad = nullptr;
    std::cout << "[pad] gamepad disconnected" << std::endl;
    scan_gamepads();
}

void SdlPad::sample(bool keyboard_focus, bool mouse_captured, uint32_t mouse_buttons,
                    const input::touch::Controls* touch, uint64_t frame) {
    if (!game_input) {
        pad = PadState{};
        return;
    }
    const PadTuning t = pad_tuning();
    int key_count = 0;
    const bool* keys = SDL_GetKeyboardState(&key_count);
    const input::ActionState actions = input::read(settings::current().bindings, [&](input::KeyCode code) {
        if (code >= 513 && code <= 517) return mouse_captured && ((mouse_buttons >> (code - 512)) & 1) != 0;
        if (code >= 1 && code <= 511) {
            if (keyboard_focus && keys != nullptr && code < key_count && keys[code]) return true;
            return scripted_keys[code];
        }
        return false;
    });
    PadState next;
    next.buttons = actions.buttons;
    int left_x = actions.stick_x, left_y = actions.stick_y;
    if (t.right_stick == 1) {
        if (actions.camera_x < 0) next.buttons |= pad_button::left;
        if (actions.camera_x > 0) next.buttons |= pad_button::right;
        if (actions.camera_y < 0) next.buttons |= pad_button::up;
        if (actions.camera_y > 0) next.buttons |= pad_button::down;
    } else if (t.right_stick == 0) {
        next.rx = pad_byte(actions.camera_x);
        next.ry = pad_byte(actions.camera_y);
    }
    if (gamepad != nullptr) read_gamepad(gamepad, next, left_x, left_y);
    if (touch != nullptr) {
        next.buttons |= touch->buttons();
        const auto stick = touch->stick();
        left_x += static_cast<int>(std::lround(stick.x * 127));
        left_y += static_cast<int>(std::lround(stick.y * 127));
    }
    next.lx = pad_byte(left_x);
    next.ly = pad_byte(left_y);
    const uint32_t n = auto_confirm_period();
    if (n > 0 && frame % n < n / 8) next.buttons |= pad_button::circle;
    if (resync) {
        suppressed = next.buttons;
        resync = false;
    }
    suppressed &= next.buttons;
    next.buttons &= ~suppressed;
    if (t.trace && !(next == pad)) std::cout << pad_trace_line(next) << std::endl;
    pad = next;
}

}  // namespace halvard::host
