#pragma once
// Host paths below a folder that no symbolic link leads out of: the memory
// stick's files and the save folders both stay inside their folder this way.

#include <filesystem>
#include <string>
#include <vector>

namespace halvard {

// The host path of a "/"-separated relative path below root, with symbolic
// links followed; empty when the path, through a link, leads outside root (or
// through too many links). The path's own ".." never climbs above root.
std::filesystem::path confine_to_folder(const std::filesystem::path& root, const std::string& relative);

// The pieces of a "/"-separated path, empty ones included ("a//b" gives "a", "", "b").
std::vector<std::string> split_at_slashes(const std::string& text);

}  // namespace halvard
