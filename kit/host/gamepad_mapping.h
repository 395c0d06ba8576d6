#pragma once
// The mapping of one gamepad onto the PSP pad, shared by the windowed shells
// and the headless shell (which feeds it scripted buttons and axes), the pad
// tuning taken from the settings, and the gamepad names that scripts use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/host/pad_state.h"

struct SDL_Gamepad;

namespace halvard::host {

// SDL's gamepad buttons, in SDL's order.
enum class GamepadButton : int {
    a, b, x, y, back, guide, start, leftstick, rightstick, leftshoulder, rightshoulder,
    dpup, dpdown, dpleft, dpright, misc1, paddle1, paddle2, paddle3, paddle4, touchpad,
    misc2, misc3, misc4, misc5, misc6,
};
inline constexpr int gamepad_button_count = 26;

// Sticks answer -1..1 (positive right and down), triggers 0..1.
enum class GamepadAxis : int { leftx, lefty, rightx, righty, lefttrigger, righttrigger };
inline constexpr int gamepad_axis_count = 6;

// The script name of a button or axis ("a", "dpup", "lefttrigger").
const char* gamepad_button_name(GamepadButton button);
const char* gamepad_axis_name(GamepadAxis axis);
// A button by its name, ignoring case; nothing for empty text or no match.
std::optional<GamepadButton> gamepad_button_from_name(std::string_view text);
// An axis by its name, ignoring case, after one leading "+" or "-" (which has no effect).
std::optional<GamepadAxis> gamepad_axis_from_name(std::string_view text);

struct PadTuning {
    float dead_zone = 0.15f;        // radial, as a fraction of full deflection
    float trigger = 0.25f;          // travel beyond which a trigger presses
    uint32_t trigger_profile = 0;   // 0 standard, else a 1-based row of the profile's
    float right_stick_zone = 0.5f;  // deflection beyond which the stick presses a d-pad direction
    uint32_t right_stick = 0;       // 0 camera, 1 d-pad, other values off
    bool invert_camera_x = false;
    bool invert_camera_y = false;
    uint8_t confirm = 0;            // 0: east is circle, south cross; else the reverse
    bool trace = false;             // SKELDA_TRACE_PAD
};

// The tuning from the current settings, read at each call; the trace switch once per process.
PadTuning pad_tuning();

// An analog byte from a deflection: clamp(v + 128, 0, 255).
uint8_t pad_byte(int value);

using ButtonQuery = std::function<bool(GamepadButton)>;
using AxisQuery = std::function<float(GamepadAxis)>;

// ORs the gamepad's PSP buttons into state, may set the right stick's bytes,
// and adds the left stick's deflection (-128..127 each) to left_x and left_y.
void read_gamepad(const PadTuning& tuning, const ButtonQuery& button, const AxisQuery& axis,
                  PadState& state, int& left_x, int& left_y);
// The same with pad_tuning().
void read_gamepad(const ButtonQuery& button, const AxisQuery& axis, PadState& state, int& left_x,
                  int& left_y);
// The same with an SDL gamepad's buttons and axes (raw / 32767, clamped); null reads nothing.
void read_gamepad(SDL_Gamepad* gamepad, PadState& state, int& left_x, int& left_y);

// "[pad] buttons 0x<hex> analog <lx>,<ly> right <rx>,<ry>", the pad trace line.
std::string pad_trace_line(const PadState& pad);

}  // namespace halvard::host
