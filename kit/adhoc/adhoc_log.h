#pragma once
// The ad hoc log: every ad hoc component writes its lines through
// Client::log, which prints the ones that ask for it (or all of them while ad
// hoc tracing is on) and keeps every line, with its time of day, in a ring of
// the most recent 6000 that the ad hoc log file writes out.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// From now on the lines this thread prints go to a bounded queue that a writer thread of
// the log drains: a console whose reader stalls or goes away never stops this thread.
// Lines beyond the queue's bound are dropped, counted and said in one line: before the next
// line queued, or after the last when no other follows. The server thread and the client's
// network thread call this when they start.
void print_without_waiting();
// Waits, at most `limit`, until every queued line and the notice of any dropped ones are
// written; true when they were. The process's exit waits for them so, a second at most.
bool flush_console(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Text from a peer made safe for one log line: C0 controls, DEL and C1 controls (U+0080 to
// U+009F, and the lone bytes 0x80 to 0x9F a terminal may read as them) become "?", so a
// name cannot forge a line or drive the terminal.
std::string log_safe(std::string_view text);

}  // namespace halvard::adhoc
