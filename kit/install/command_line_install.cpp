/*
 * Runs the whole setup in one call and turns its outcome into text and an exit code.
 */
#include "kit/install/command_line_install.h"

#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"

#include <iostream>
#include <string>

namespace halvard::install {

int install_from_command_line(const std::filesystem::path& image, bool in_place,
                              const std::filesystem::path& data_folder, const ProgressFunction& progress) {
    try {
        install(image, in_place ? ImageStorage::in_place : ImageStorage::copy, data_folder, progress);
    } catch (const InstallError& error) {
        // A failure the setup could not name already reads "Setup failed: …".
        const std::string text = error.what();
        // Searching backwards from position 0 can match only at the very start, so the prefix
        // appears once: "disk full" becomes "Setup failed: disk full", and a text that already has
        // it stays as it is.
        std::cerr << (text.rfind("Setup failed: ", 0) == 0 ? "" : "Setup failed: ") << text << "\n";
        return 1;
    }
    std::cout << "Game data is ready in " << path_to_utf8(data_folder) << ". Start " << game().app_name
              << " to play.\n";
    return 0;
}

}  // namespace halvard::install
