#pragma once
// Whole-file reads of save files: regular files only (a link's own status, never
// its target), never more than a cap, so a link to /dev/zero or a FIFO cannot
// hold the program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace halvard::savedata {

enum class ReadStatus { ok, missing, too_large };

struct FileRead {
    ReadStatus status = ReadStatus::missing;  // missing: absent, not a regular file, or unreadable
    std::vector<uint8_t> bytes;
};

FileRead read_regular_file(const std::filesystem::path& path, uint64_t limit);
// Writes path through the one file writer's temporary beside it, flushed to the disk, then
// renamed over it; a device, FIFO, link or folder at path is refused and left as it is.
bool write_file_durably(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Flushes a folder's entries (new names, renames) to the disk; false on an error.
bool sync_folder(const std::filesystem::path& folder);

}  // namespace halvard::savedata
