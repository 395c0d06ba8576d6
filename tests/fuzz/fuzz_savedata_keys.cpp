// deps: halvard_savedata
// Arbitrary text as the player's keys file: the reader either gives known keys or
// throws corvane::Error naming the file and a line, never anything else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/savedata/player_keys.h"
#include "runtime/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const halvard::savedata::PlayerKeys keys = halvard::savedata::parse_keys(text, "keys.txt");
        const auto& names = halvard::savedata::key_names();
        for (const auto& [name, block] : keys) {
            if (std::find(names.begin(), names.end(), name) == names.end())
                std::abort();
        }
    } catch (const corvane::Error& error) {
        if (std::string(error.what()).rfind("keys.txt line ", 0) != 0)
            std::abort();
    }
    return 0;
}
