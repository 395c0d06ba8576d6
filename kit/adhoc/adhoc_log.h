#pragma once
// The ad hoc log: every ad hoc component writes its lines through
// Client::log, which prints the ones that ask for it (or all of them while ad
// hoc tracing is on) and keeps every line, with its time of day, in a ring of
// the most recent 6000 that the ad hoc log file writes out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/adhoc/client.h"

namespace halvard::adhoc {

inline constexpr std::size_t kLogRingLines = 6000;

// "[adhoc] " and the text, always printed.
void log_always(const std::string& text);
// "[adhoc-net] " and the text, printed only while tracing is on.
void log_trace(const std::string& text);

// Text from a peer made safe for one log line: bytes below 0x20 and 0x7F become "?", so a
// name cannot forge a line or drive the terminal.
std::string log_safe(std::string_view text);

}  // namespace halvard::adhoc
