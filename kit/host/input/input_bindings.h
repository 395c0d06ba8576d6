#pragma once
// Key codes and their names, the default and classic binding tables, the text
// form of a binding that settings.ini and the settings screen use, and the
// rule for binding a key from the settings screen.

#include <string>
#include <string_view>

#include "kit/host/input/input_actions.h"

namespace halvard::input {

// The settings' defaults, and the preset the settings screen offers; built once.
const BindingTable& default_bindings();
const BindingTable& classic_bindings();

// The name of a key code; empty for 0, 512 and codes above 517.
std::string name(KeyCode code);
// The inverse of name, ignoring surrounding white space and letter case; 0 when unknown.
KeyCode from_name(std::string_view text);

// "A / B", "A", or "" for an unbound action.
std::string format(const Binding& keys);
// Reads the text form; false (keys unchanged) for an unknown name or more than two names.
bool parse(std::string_view text, Binding& keys);

// The player pressed `key` while the settings screen waited for a binding of
// `action`: a key the action already has is removed from it; another key is
// taken away from every action and then bound to this one.
void assign(BindingTable& table, Action action, KeyCode key);

}  // namespace halvard::input
