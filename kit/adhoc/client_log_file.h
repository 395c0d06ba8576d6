#pragma once
// The ad hoc log file: the diagnostics snapshot and the recent lines of the
// log ring as plain text, written into a new file named by the local time.

#include <filesystem>
#include <string>
#include <vector>

#include "kit/adhoc/client_types.h"

namespace halvard::adhoc {

// The file's text, every line ended by a line feed.
std::string log_file_text(const Diagnostics& diagnostics, const std::vector<std::string>& lines);
// Writes "adhoc-YYYYmmdd-HHMMSS.log" (or "-2.log" … "-99.log" when taken) into `folder`,
// making the folder; the file's path, or an empty path when it cannot be written.
std::filesystem::path write_log_file(const std::filesystem::path& folder, const Diagnostics& diagnostics,
                                     const std::vector<std::string>& lines);

}  // namespace halvard::adhoc
