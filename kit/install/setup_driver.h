#pragma once
// The setup as one conversation with the player, held the same way whatever
// front end shows it, and the problem report of the program entry.

#include "kit/install/installer_ui.h"

#include <filesystem>
#include <memory>
#include <string>

namespace halvard::install {

// The setup screens when the in-game interface can show them, else the
// dialog front end; empty when neither can be made.
std::unique_ptr<InstallerUi> make_installer_ui();

// introduce, then (choose image, check, choose storage, set up)* and finished.
// True when the game was installed, false when the player gave up. Failures
// other than InstallError and InstallCancelled, and every exception of
// introduce, choose_image and offer_retry, pass to the caller.
bool run_installer(InstallerUi& ui, const std::filesystem::path& data_folder);

// Shows a problem in the window, else in a message box; true when the player
// chose to set up again. The title and text also go to standard error.
bool report_problem(const std::string& title, const std::string& text, bool offer_setup);

}  // namespace halvard::install
