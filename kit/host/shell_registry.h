#pragma once
// The process-wide registry of window shells, made by name. The program entry
// registers them by explicit calls, in this order: the headless shell
// (register_headless_shell), the Metal shell, the Vulkan shell; the registry
// is only read afterwards.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gpu/registry.h"
#include "kit/host/shell.h"

namespace halvard::host {

using ShellFactory = Registry<Shell>::Factory;

// Appends the shell, or replaces the factory and description of the entry of
// that exact name, which keeps its place.
void register_shell(std::string name, ShellFactory factory, std::string description);

// Registers one shell when constructed; holds nothing.
struct ShellRegistration {
    ShellRegistration(const char* name, const char* description, ShellFactory factory);
};

// A new, uninitialised shell; null for an unknown name (compared exactly) or an empty factory.
std::unique_ptr<Shell> make_shell(std::string_view name);
// The names in registration order.
std::vector<std::string> shell_names();
// The description of the shell of that exact name, or "".
std::string shell_description(std::string_view name);

// SKELDA_SHELL when set and not empty, else "vulkan"; the name is not checked.
std::string selected_shell();

// SKELDA_WINDOW_SIZE as "<width>x<height>", nothing after the height, both
// 1 to 16384: stores them and returns true; otherwise leaves both untouched.
bool window_size_switch(int& width, int& height);
// The same reading of a given text (null: unset).
bool parse_window_size(const char* text, int& width, int& height);

}  // namespace halvard::host
