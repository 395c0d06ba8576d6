#pragma once
// Reading files of a texture pack, which comes from a download: only regular files are read
// (opened without blocking, then checked, so a FIFO named like an image never stalls a
// loader), only up to a size limit, and a link only when it leads to a place inside the pack.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvard::gpu {

enum class PackRead : uint8_t {
    ok,
    missing,     // cannot be opened, or reached through a link leading out of the pack
    not_regular, // a folder, FIFO, device or socket
    too_large,   // above the limit: nothing was read
    failed,      // a read error
};

// The pack folder made canonical; empty when it cannot be.
std::filesystem::path canonical_pack_folder(const std::filesystem::path& folder);

// Whether the path, made weakly canonical (links resolved), lies inside the canonical folder.
bool inside_pack(const std::filesystem::path& canonical_folder, const std::filesystem::path& path);

// Reads the whole file at path into bytes when it is a regular file inside the pack of at most
// limit bytes.
PackRead read_pack_file(const std::filesystem::path& canonical_folder, const std::filesystem::path& path,
                        uint64_t limit, std::vector<uint8_t>& bytes);

// Whether path names a regular file inside the pack (links followed when they stay inside).
bool regular_pack_file(const std::filesystem::path& canonical_folder, const std::filesystem::path& path);

}  // namespace halvard::gpu
