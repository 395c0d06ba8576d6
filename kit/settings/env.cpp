/*
 * Lookups go through game(), so the first one also fixes the profile for the process.
 */
#include "kit/settings/env.h"

#include <cstdlib>

#include "kit/settings/game_profile.h"

namespace halvard {

std::string env_name(const char* name) {
    const char* key = game().env_key;
    // With a null key the name starts at the underscore: "_TRACE_IO".
    std::string full = key ? key : "";
    full += '_';
    full += name;
    return full;
}

const char* env(const char* name) {
    return std::getenv(env_name(name).c_str());
}

bool env_set(const char* name) {
    return env(name) != nullptr;
}

}  // namespace halvard
