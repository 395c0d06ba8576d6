#pragma once
// The program's wiring of the kit: the table of HLE module registrars that the
// system installation runs, and the hooks through which lower floors of the kit
// reach higher ones where no module's installation fills them.

#include "kit/hle/install_system.h"

namespace skelda_app {

// The corpus's overlay support and every HLE module in the installation's order.
const halvard::SystemModules& system_modules();

// Fills the interface's hooks (the display hub's layer and menu, the setup's window
// screens) and fast loading's questions to the movie, ad hoc and menu state. Called
// once at start, before the setup or the game runs.
void connect_floors();

}  // namespace skelda_app
