#pragma once
// Kit environment variables are named by the game profile's environment key,
// an underscore and the variable's own name: env("TRACE_IO") reads
// SKELDA_TRACE_IO for this game. Reading sites keep the answer in a static
// (read once per process); these functions look at the environment each call.

#include <string>

namespace halvard {

// The variable's value as the environment holds it (getenv's pointer), or null when unset.
const char* env(const char* name);
// Whether the variable is present, whatever its value ("" and "0" included).
bool env_set(const char* name);
// The variable's full name, for messages and for code that changes the variable.
std::string env_name(const char* name);

}  // namespace halvard
