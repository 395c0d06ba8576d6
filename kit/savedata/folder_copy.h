#pragma once
// Whole save folders moved between the memory stick and the outside: only the
// regular files directly inside a folder are copied (never through a link, so a
// link in a folder carries nothing), each written under a temporary name, flushed
// and renamed into place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace halvard::savedata {

// folder/name, else folder/name-2, name-3 and so on, the first that does not
// exist; a path whose status cannot be read counts as free.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);
// Both exist and are the same file (one folder reached two ways).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Copies the regular files directly inside source into target (made with its
// parents), overwriting names there and keeping each file's last-write time;
// false with error set at the first failure. With `limit`, a file larger than the limit for
// its name ends the copy with "<name> is too large.".
bool copy_folder_files(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::string& error,
                       const std::function<uint64_t(const std::string& name)>& limit = {});

}  // namespace halvard::savedata
