#pragma once
// SHA-256 (FIPS 180-4) as lower-case hex, over bytes and over whole files.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace corvane {

std::string sha256_bytes(std::span<const std::byte> bytes);
std::string sha256_bytes(std::span<const unsigned char> bytes);
std::string sha256_file(const std::filesystem::path& path);

}  // namespace corvane
