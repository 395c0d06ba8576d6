#pragma once
// Whole-file reads of save files: regular files only (a link's own status, never
// its target), never more than a cap, so a link to /dev/zero or a FIFO cannot
// hold the program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kit/savedata/descriptor.h"

namespace halvard::savedata {

enum class ReadStatus { ok, missing, too_large };

struct FileRead {
    ReadStatus status = ReadStatus::missing;  // missing: absent, not a regular file, or unreadable
    std::vector<uint8_t> bytes;
};

FileRead read_regular_file(const std::filesystem::path& path, uint64_t limit);
// A new file at path written whole (anything already there, a link included, is refused and
// left as it is), its write-back to the disk begun; the file stays open for sync_file_data.
// A descriptor below 0 on failure (errno says why), when no new file is left behind.
Descriptor write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Waits until a written file's bytes, and the size that reads them back, are on the disk.
bool sync_file_data(const Descriptor& file);
// Flushes a folder's entries (new names, renames) to the disk; false on an error.
bool sync_folder(const std::filesystem::path& folder);

}  // namespace halvard::savedata
