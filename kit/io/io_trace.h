#pragma once
// The "[io]" trace of the file IO module (SKELDA_TRACE_IO) and its always-on lines.

#include <string_view>

namespace halvard {

// Whether SKELDA_TRACE_IO is present (any value), read once at the first line that asks.
bool io_trace_on();
// Writes the text as it stands (callers end it with "\n") to standard error.
void io_log(std::string_view text);

}  // namespace halvard
