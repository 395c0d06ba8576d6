#pragma once
// The ad hoc log: every ad hoc component writes its lines through
// Client::log, which prints the ones that ask for it (or all of them while ad
// hoc tracing is on) and keeps every line, with its time of day, in a ring of
// the most recent 6000 that the ad hoc log file writes out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/adhoc/client.h"
#include "kit/adhoc/console_line.h"  // print_without_waiting, flush_console

namespace halvard::adhoc {

inline constexpr std::size_t kLogRingLines = 6000;

// "[adhoc] " and the text, always printed.
void log_always(const std::string& text);
// "[adhoc-net] " and the text, printed only while tracing is on.
void log_trace(const std::string& text);

// Text from a peer made safe for one log line: C0 controls, DEL and C1 controls (U+0080 to
// U+009F, and the lone bytes 0x80 to 0x9F a terminal may read as them) become "?", so a
// name cannot forge a line or drive the terminal.
std::string log_safe(std::string_view text);

}  // namespace halvard::adhoc
