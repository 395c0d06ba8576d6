#pragma once
// The headless shell: no window and no GPU. Its only input is the input
// script, carried out at every presented frame: scripted pad buttons and
// axes, screenshots through the GE backend, save-dialog answers and quit.

#include <memory>

#include "kit/host/shell.h"

namespace halvard::host {

inline constexpr const char* headless_shell_name = "headless";
inline constexpr const char* headless_shell_description = "no window and no GPU; the pad from the input script";

// A new headless shell with every field at its start value.
std::unique_ptr<Shell> make_headless_shell();
// Registers "headless"; the first of the program's shell registrations.
void register_headless_shell();

}  // namespace halvard::host
