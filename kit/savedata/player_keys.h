#pragma once
// The player's save-data keys: read from the keys file (SKELDA_KEYS, else
// keys.txt in the user data folder), one "name = 32 hex digits" a line.
// No key is built into the program, and none is ever logged or put in a message.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::savedata {

using Block = std::array<uint8_t, 16>;
using PlayerKeys = std::map<std::string, Block>;

// The fifteen names a complete keys file holds.
const std::vector<std::string>& key_names();

// Reads the keys file's text: blank lines and lines starting with "#" are skipped;
// any other line must be a known name, "=" and 32 hexadecimal digits. Throws
// corvane::Error naming the file and the line number (never the line's text).
PlayerKeys parse_keys(std::string_view text, const std::string& file_label);
// Reads a regular file of at most 64 KiB and parses it; throws corvane::Error.
PlayerKeys read_keys_file(const std::filesystem::path& path);

// The keys of this process, read once on first use; empty when there is no keys
// file. A keys file that cannot be read is reported once on standard error.
const PlayerKeys& player_keys();
// Replaces the keys for tests (nothing: read them again from the environment).
void set_player_keys_for_tests(std::optional<PlayerKeys> keys);

}  // namespace halvard::savedata
