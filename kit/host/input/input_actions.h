#pragma once
// The twenty input actions that keyboard keys and mouse buttons drive, and
// the reading of all of them at once into PSP buttons, stick and camera
// deflections.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace halvard::input {

// The bindable actions, in the order of the binding table.
enum class Action : uint32_t {
    stick_up, stick_left, stick_down, stick_right,
    triangle, circle, cross, square,
    l, r, start, select,
    dpad_up, dpad_left, dpad_down, dpad_right,
    camera_up, camera_left, camera_down, camera_right,
};
inline constexpr std::size_t action_count = 20;

struct ActionInfo {
    const char* identifier;  // suffix of the settings key input.bind.<identifier>
    const char* label;       // what the settings screen shows
};

const ActionInfo& info(Action action);
// The PSP button bits an action presses; 0 for the stick and camera actions.
uint32_t psp_buttons(Action action);

// Key code: 0 none, 1..511 SDL scancodes, 513..517 mouse buttons (512 + SDL button).
using KeyCode = uint16_t;
// Up to two keys; the first slot is filled before the second.
using Binding = std::array<KeyCode, 2>;
using BindingTable = std::array<Binding, action_count>;

inline Binding& binding(BindingTable& table, Action action) {
    return table[static_cast<std::size_t>(action)];
}
inline const Binding& binding(const BindingTable& table, Action action) {
    return table[static_cast<std::size_t>(action)];
}

struct ActionState {
    uint32_t buttons = 0;  // PSP bits
    int32_t stick_x = 0;   // each deflection -127, 0 or 127
    int32_t stick_y = 0;
    int32_t camera_x = 0;
    int32_t camera_y = 0;
};

// Whether a key code is held now.
using KeyQuery = std::function<bool(KeyCode)>;

// Reads every action; an action is active when its first key is held, or
// else its second. Unset slots are never asked. Opposite directions cancel.
ActionState read(const BindingTable& table, const KeyQuery& held);

// Mouse motion as camera motion: (dx, dy) times sensitivity times scale, each
// negated when inverted.
std::pair<float, float> mouse_turn(float dx, float dy, float sensitivity, bool invert_x,
                                   bool invert_y, float scale);

}  // namespace halvard::input
