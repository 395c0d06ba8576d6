#pragma once
// The command line's "--install image.iso [--in-place]": the setup without
// screens, reporting through the given progress function.

#include "kit/install/installation.h"

#include <filesystem>

namespace halvard::install {

// Installs the image into the data folder and answers the process's exit
// code: 0 after printing the "Game data is ready in " line to standard output,
// 1 after printing "Setup failed: " and the reason to standard error.
// Exceptions other than the setup's own failure pass to the caller.
int install_from_command_line(const std::filesystem::path& image, bool in_place,
                              const std::filesystem::path& data_folder, const ProgressFunction& progress);

}  // namespace halvard::install
