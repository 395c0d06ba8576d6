#pragma once
// The wait of every blocking ad hoc call: the guest thread waits in the kernel while one
// poll is tried as virtual time passes, with trace lines at its start and end.

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/allegrex_context.h"

namespace halvard {

// Given true once the timeout has passed; a value ends the wait as the call's result.
using AdhocPoll = std::function<std::optional<uint32_t>(bool timed_out)>;

inline constexpr uint32_t adhoc_timed_out = 0x80410715;

// Makes the current guest thread wait until poll gives a value (timeout_us 0: no
// deadline); the last thing a handler does.
void block(corvane::AllegrexContext& cpu, const char* name, unsigned argument_count, uint64_t timeout_us,
           AdhocPoll poll);

}  // namespace halvard
