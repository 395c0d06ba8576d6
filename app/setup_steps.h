#pragma once
// What the program entry asks of the setup: the command-line setup from an
// image, the way to an installed game (setting one up when there is none) and
// the restarts the in-game menu can ask for.

#include <optional>

#include "app/command_line.h"
#include "app/launch_paths.h"

namespace skelda_app {

// Step 3: the setup from options.image without screens; the exit code.
int install_from_image(const Options& options);

// The installation loop: the installed game's paths, or none when the program
// ends with 1 (no setup interface, the setup given up, a missing disc image
// not set up again). install_asked starts with the setup.
std::optional<LaunchPaths> installed_game(bool install_asked);

// After the run: the exit code of a restart the menu asked for (returned only
// when starting the program again failed), or none.
std::optional<int> restart_if_requested(char** argv);

}  // namespace skelda_app
