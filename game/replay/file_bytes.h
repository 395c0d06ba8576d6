#pragma once
// Whole files read in one go (recordings and captures run to megabytes): regular files only,
// opened without waiting, so a FIFO or device given as a recording never holds the tool.

#include <cstdint>
#include <string>
#include <vector>

namespace skelda::gerec {

// False when the file cannot be opened or read, is not a regular file or is larger than
// `limit`; then *why (when given) says which: "not a regular file", "a folder", "larger than
// the limit", or the system's reason.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes, uint64_t limit = UINT64_MAX,
                     std::string* why = nullptr);

}  // namespace skelda::gerec
