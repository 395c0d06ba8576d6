/*
 * Builds the paths of a game from its folder and checks only the disc image on the way.
 */
#include "app/launch_paths.h"

#include <iostream>
#include <system_error>

#include "kit/hle/hle_helpers.h"

namespace skelda_app {

LaunchPaths paths_for_game_dir(const std::filesystem::path& dir) {
    LaunchPaths paths;
    paths.executable = dir / "EBOOT.ELF";
    paths.disc_image = dir / "disc.iso";
    paths.memory_stick = halvard::memory_stick_directory(dir);
    std::error_code error;
    const auto type = std::filesystem::status(paths.disc_image, error).type();
    // The type none means the status query itself failed. Other types pass, even a directory, as
    // nothing is opened here.
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
        std::cerr << "warning: " << paths.disc_image.string() << " not found; disc0: is unavailable\n";
        paths.disc_image.clear();
    }
    return paths;
}

}  // namespace skelda_app
