#pragma once
// The names a guest gives its saves, checked before they touch the host: each
// is one path component, and the save folder stays below PSP/SAVEDATA.

#include <optional>
#include <string>
#include <string_view>

namespace halvard::savedata {

struct SaveFiles;

// Why the names cannot address a save folder (game, save and, when
// file_required, data file name), or nothing when they can.
std::optional<std::string> name_refusal(const SaveFiles& files, bool file_required);
// Whether a folder name of PSP/SAVEDATA is one the store may show: not one of
// its own hidden staging folders, and a single plain component.
bool listable_folder_name(std::string_view name);
// The text for a log line: bytes below 0x20 and 0x7F written "\xNN".
std::string log_text(std::string_view text);

}  // namespace halvard::savedata
