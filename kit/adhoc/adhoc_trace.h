#pragma once
// The trace line every ad hoc HLE call writes while ad hoc tracing is on, and the end of
// those calls.

#include <cstdint>
#include <string>

#include "runtime/allegrex_context.h"

namespace halvard {

// The first count argument words (a0-a3, then t0-t3) as "0x%08X", joined by ", ".
std::string format_adhoc_args(const corvane::AllegrexContext& cpu, unsigned count);
// When tracing is on: "[adhoc] ", the text, " thread=" the current guest thread's name
// ("interrupt" when none), " t=" the virtual milliseconds "ms", printed and kept.
void log_adhoc_trace(const std::string& text);
// Writes "name(args) = result[ note] ra=..." through log_adhoc_trace, then finishes the
// call with result.
void trace_adhoc_call(corvane::AllegrexContext& cpu, const char* name, unsigned argument_count, uint32_t result,
                      const std::string& note = {});

}  // namespace halvard
