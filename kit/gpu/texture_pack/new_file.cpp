/*
 * Forwards the path and bytes to corvane::place_new_file and returns its result.
 */
#include "kit/gpu/texture_pack/new_file.h"

#include "runtime/replace_file.h"

namespace halvard::gpu {

bool write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    return corvane::place_new_file(path, bytes);
}

}  // namespace halvard::gpu
