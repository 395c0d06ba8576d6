#pragma once
// The three paths of one game: its plain executable, its disc image and its
// memory stick.

#include <filesystem>

namespace skelda_app {

struct LaunchPaths {
    std::filesystem::path executable;    // EBOOT.ELF
    std::filesystem::path disc_image;    // empty when there is none
    std::filesystem::path memory_stick;  // the folder the guest sees as ms0:
};

// The paths of a game folder. A missing disc.iso is warned about and left
// empty (the game runs without a disc); the executable is not looked at here.
LaunchPaths paths_for_game_dir(const std::filesystem::path& dir);

}  // namespace skelda_app
