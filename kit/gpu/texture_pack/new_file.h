#pragma once
// Putting a file in place under a name that must not exist yet, in a folder another program may
// also be writing: the one file writer's hidden temporary (created exclusively, never through an
// existing entry or link), then the final name is linked to it, which fails rather than replace
// anything. A run stopped half-way leaves only a hidden temporary behind, which neither the pack
// reader nor the pack listing ever takes, and which the next run that writes there removes.

#include <cstdint>
#include <filesystem>
#include <span>

namespace halvard::gpu {

// False when the name exists already or anything fails; nothing is ever overwritten.
bool write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace halvard::gpu
