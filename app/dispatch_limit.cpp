#include "app/dispatch_limit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace skelda_app {

uint64_t parse_dispatch_limit(const char* text) {
    // Decimal, 0x hexadecimal or leading-zero octal. A number begins with a digit:
    // strtoull would also take a sign and read "-1" as the largest limit.
    const bool starts_with_digit = std::isdigit(static_cast<unsigned char>(text[0])) != 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = starts_with_digit ? std::strtoull(text, &end, 0) : 0;
    if (!starts_with_digit || errno == ERANGE || end == text || *end != '\0' || value == 0) {
        throw corvane::Error("Invalid CORVANE_MAX_DISPATCHES value: " + std::string(text));
    }
    return value;
}

uint64_t dispatch_limit_from_environment() {
    const char* text = std::getenv("CORVANE_MAX_DISPATCHES");
    if (text == nullptr || text[0] == '\0') return corvane::kDefaultMaxDispatches;
    return parse_dispatch_limit(text);
}

}  // namespace skelda_app
