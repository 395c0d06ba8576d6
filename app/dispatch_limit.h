#pragma once
// The dispatch limit of the run: CORVANE_MAX_DISPATCHES, else 4,000,000,000.

#include <cstdint>

namespace skelda_app {

// A value that is not a whole non-zero number in C notation throws corvane::Error.
uint64_t dispatch_limit_from_environment();
uint64_t parse_dispatch_limit(const char* text);

}  // namespace skelda_app
