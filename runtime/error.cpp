/*
 * Formats into 11 bytes: two prefix characters, eight digits, the terminator.
 */
#include "runtime/error.h"

#include <cstdio>

namespace corvane {

std::string hex32(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace corvane
