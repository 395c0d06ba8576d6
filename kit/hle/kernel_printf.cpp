/*
 * Expands a printf-style format held in guest memory into a host string, in one pass from left to
 * right. Ordinary characters are copied, while a conversion takes the next 32-bit argument word;
 * for a string, that word is a guest address and the text is read from the same memory.
 */
#include "kit/hle/kernel_printf.h"

#include <cstdio>
#include <string_view>

#include "kit/hle/hle_helpers.h"

namespace halvard {

namespace {

constexpr uint32_t max_format = 1024;
constexpr uint32_t max_string_argument = 256;
constexpr std::string_view skipped = "-+ #0123456789.lhz";

}  // namespace

std::string format_kernel_printf(const corvane::GuestMemory& memory, uint32_t format_address,
                                 std::span<const uint32_t> arguments) {
    const std::string format = read_cstring(memory, format_address, max_format);
    size_t next_argument = 0;
    auto take = [&]() -> uint32_t {
        // The index advances even past the end, so surplus conversions read 0 instead of touching
        // memory beyond the span.
        const size_t n = next_argument++;
        return n < arguments.size() ? arguments[n] : 0;
    };

    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A lone % as the last character is copied as it stands.
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        const size_t start = i;
        size_t j = i + 1;
        while (j < format.size() && skipped.find(format[j]) != std::string_view::npos)
            ++j;
        if (j == format.size())
            break;  // the format ends inside a conversion
        // Resuming at the conversion letter lets the loop's own increment step past it; in "%08x"
        // i moves from 0 to 3.
        i = j;
        char text[16];
        switch (format[j]) {
        case '%':
            out.push_back('%');
            break;
        case 'x':
        case 'X':
        case 'p':
            std::snprintf(text, sizeof text, "0x%08X", take());
            out += text;
            break;
        case 'c':
            out.push_back(static_cast<char>(take() & 0xFF));
            break;
        case 'd':
        case 'i':
            out += std::to_string(static_cast<int32_t>(take()));
            break;
        case 'u':
            out += std::to_string(take());
            break;
        case 's':
            out += read_cstring(memory, take(), max_string_argument);
            break;
        default:
            // An unknown conversion is copied as written and still uses up its argument.
            take();
            out.append(format, start, j - start + 1);
            break;
        }
    }
    return out;
}

}  // namespace halvard
