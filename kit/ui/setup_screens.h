#pragma once
// The setup screens drawn in the window: the in-game interface's front end
// of the setup.

#include "kit/install/installer_ui.h"

#include <memory>

namespace halvard::ui {

// The setup screens, or empty when the interface has no window to draw in.
std::unique_ptr<install::InstallerUi> make_setup_screens();

}  // namespace halvard::ui
