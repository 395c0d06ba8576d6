#pragma once
// Whole files read in one go (recordings and captures run to megabytes).

#include <cstdint>
#include <string>
#include <vector>

namespace skelda::gerec {

// False when the file cannot be opened or read.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace skelda::gerec
