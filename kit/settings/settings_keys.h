#pragma once
// The settings key table: every key of settings.ini with the member it sets,
// how its text is read and written, and the variable that may force it.

#include <functional>
#include <string>
#include <vector>

#include "kit/settings/settings.h"

namespace halvard::settings {

struct Field {
    const char* key;
    const char* env;  // the variable's own name (without the prefix), or null
    std::function<bool(Settings&, const std::string&)> parse;  // false: rejected, nothing changed
    std::function<std::string(const Settings&)> format;
    std::function<void(Settings&, const char*)> apply_env;  // set exactly when env is
};

// The 52 fixed rows, then the 20 binding rows, then one row per game option.
const std::vector<Field>& all_fields();
// The 52 fixed rows alone.
const std::vector<Field>& fields();

}  // namespace halvard::settings
