// read_gamepad over a real SDL gamepad: a virtual one with SDL's 26 buttons and 6 axes.

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include "kit/host/gamepad_mapping.h"

namespace {

using namespace halvard::host;

TEST(SdlGamepad, ButtonsAndAxesReachThePad) {
    // A machine where SDL cannot start its gamepad support skips the test instead of failing it.
    if (!SDL_Init(SDL_INIT_GAMEPAD)) GTEST_SKIP() << "SDL gamepads unavailable: " << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    // Clears the whole description and sets its version field, so it has to come before the other
    // fields are filled in.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = gamepad_axis_count;
    desc.nbuttons = gamepad_button_count;
    desc.name = "host test pad";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id, 0u) << SDL_GetError();
    SDL_Gamepad* gamepad = SDL_OpenGamepad(id);
    ASSERT_NE(gamepad, nullptr) << SDL_GetError();
    SDL_Joystick* joystick = SDL_GetGamepadJoystick(gamepad);

    SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_DPAD_UP, true);
    SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_SetJoystickVirtualAxis(joystick, SDL_GAMEPAD_AXIS_LEFTX, 32767);
    SDL_SetJoystickVirtualAxis(joystick, SDL_GAMEPAD_AXIS_RIGHTY, -32768);
    SDL_SetJoystickVirtualAxis(joystick, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    // Values set on a virtual joystick take effect at the next update; without this call the pad
    // would still read as at rest.
    SDL_UpdateJoysticks();

    PadState state;
    int left_x = 0;
    int left_y = 0;
    read_gamepad(gamepad, state, left_x, left_y);
    // D-pad up is 0x10, the south button 0x4000, and the fully pulled right trigger counts as the
    // button 0x200.
    EXPECT_EQ(state.buttons, 0x10u | 0x4000u | 0x200u);
    // The left stick comes back as a signed deflection with 0 at rest, while the right stick goes
    // into the state as bytes with 128 at rest.
    EXPECT_EQ(left_x, 127);
    EXPECT_EQ(left_y, 0);
    EXPECT_EQ(state.ry, 1);  // -32768 / 32767 clamps to -1
    EXPECT_EQ(state.rx, 128);

    PadState untouched;
    // Without a gamepad the state keeps its defaults.
    read_gamepad(nullptr, untouched, left_x, left_y);
    EXPECT_EQ(untouched, PadState{});

    SDL_CloseGamepad(gamepad);
    SDL_DetachVirtualJoystick(id);
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
}

}  // namespace
