#pragma once
// The setup as one conversation with the player, held the same way whatever
// front end shows it, and the problem report of the program entry.

#include "kit/install/installer_ui.h"

#include <filesystem>
#include <memory>
#include <string>

namespace halvard::install {

// What the in-game interface (kit/ui, a floor above the setup) offers it: the
// setup screens and the problem screen drawn in the window. The program fills
// the table at start; an empty entry has no window to draw in.
struct WindowScreens {
    // The setup screens, or empty when the interface has no window to draw in.
    std::unique_ptr<InstallerUi> (*make_setup_screens)() = nullptr;
    // 0 when the interface has no window to draw in, 1 when the player quit or
    // closed it, 2 when the player chose to set up again.
    int (*show_problem)(const std::string& title, const std::string& text, bool offer_setup) = nullptr;
};
WindowScreens& window_screens();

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
