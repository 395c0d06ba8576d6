#pragma once
// Input actions, key codes and their names, and the text form of a binding
// that settings.ini and the settings screen use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvard::input {

// The twenty bindable actions, in the order of the binding table.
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

// Key code: 0 none, 1..511 SDL scancodes, 513..517 mouse buttons (512 + SDL button).
using KeyCode = uint16_t;
// Up to two keys; the first slot is filled before the second.
using Binding = std::array<KeyCode, 2>;
using BindingTable = std::array<Binding, action_count>;

const ActionInfo& info(Action action);

// The default table, the settings' defaults; built once.
const BindingTable& default_bindings();

// The name of a key code; empty for 0, 512 and codes above 517.
std::string name(KeyCode code);
// The inverse of name, ignoring surrounding white space and letter case; 0 when unknown.
KeyCode from_name(std::string_view text);

// "A / B", "A", or "" for an unbound action.
std::string format(const Binding& keys);
// Reads the text form; false (keys unchanged) for an unknown name or more than two names.
bool parse(std::string_view text, Binding& keys);

}  // namespace halvard::input
