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
// any other line must be a known name, "=" and 32 hexadecimal digits. A bad line is
// named by the file and its number (never its text): without `problems` that throws
// corvane::Error; with it, the message is added there, the line is skipped and the
// good lines are kept.
PlayerKeys parse_keys(std::string_view text, const std::string& file_label,
                      std::vector<std::string>* problems = nullptr);
// Reads a regular file of at most 64 KiB and parses it; throws corvane::Error when the file
// cannot be read (and, without `problems`, at a bad line).
PlayerKeys read_keys_file(const std::filesystem::path& path, std::vector<std::string>* problems = nullptr);

// The keys of this process, read once on first use; empty when there is no keys
// file. A keys file that cannot be read is reported once on standard error, as is each
// bad line (skipped) and, in one line, the names a file with some keys lacks.
const PlayerKeys& player_keys();
// Replaces the keys for tests (nothing: read them again from the environment).
void set_player_keys_for_tests(std::optional<PlayerKeys> keys);

}  // namespace halvard::savedata
