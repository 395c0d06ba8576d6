#pragma once
// What ships with the program (edition corpora, overlay libraries, fonts) is
// found relative to its own executable: inside a macOS bundle in
// Contents/Frameworks and Contents/Resources, elsewhere beside the executable.
// Nothing is cached: every call looks at the file system again.

#include <filesystem>
#include <vector>

namespace halvard {

// The canonical path of the running executable, or empty when the platform cannot tell.
// A path that cannot be made canonical throws the file-system error.
std::filesystem::path executable_path();
// Its folder, or empty.
std::filesystem::path executable_directory();

// Bundle rule from the executable's folder: <bundle>/Contents/<section>/<leaf>
// inside a bundle, <folder>/<leaf> outside one; empty when the folder is unknown.
std::filesystem::path bundle_subdirectory(const char* section, const char* leaf);
// The same rule from a given executable folder.
std::filesystem::path bundle_subdirectory(const std::filesystem::path& executable_folder,
                                          const char* section, const char* leaf);

std::filesystem::path bundled_overlay_directory();

// Replaces the bundle rule for the fonts folder when not empty.
void set_bundled_resource_directory(std::filesystem::path folder);
std::filesystem::path bundled_font_directory();
// The .otf, .ttf and .ttc files of the fonts folder (one level), sorted.
std::vector<std::filesystem::path> bundled_fonts();

}  // namespace halvard
