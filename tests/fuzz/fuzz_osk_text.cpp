// deps: halvard_utility
// The keyboard's texts: fuzzed bytes as guest UTF-16 read back to UTF-8 (at the
// end of guest memory, so a missing terminator runs into the end), and fuzzed
// bytes as UTF-8 delivered into a guest buffer with a fuzzed limit L: never more
// than L units and the terminator are written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/utility/osk_text.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t ram_size = 0x2000000;
constexpr uint32_t ram_end = 0x08000000 + ram_size;
constexpr uint32_t buffer = 0x08100000;
constexpr uint32_t guard_units = 4200;  // past the most units any fuzz input can give

corvane::Runtime& runtime() {
    static corvane::Runtime* made = new corvane::Runtime(ram_size);
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4096)
        return 0;
    corvane::GuestMemory& memory = runtime().memory;
    const uint32_t limit = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                           uint32_t{data[3]} << 24;
    const std::vector<uint8_t> payload(data + 4, data + size);

    // As UTF-16 ending exactly at the end of guest memory.
    const uint32_t even = static_cast<uint32_t>(payload.size() & ~size_t{1});
    if (even > 0) {
        memory.copy_in(ram_end - even, std::span<const uint8_t>(payload.data(), even));
        const std::string text = halvard::osk::read_utf16(memory, ram_end - even);
        if (text.size() > 4 * halvard::osk::max_guest_units)
            std::abort();
    }

    // As UTF-8 into a buffer with a guard after it.
    for (uint32_t i = 0; i < guard_units; ++i)
        memory.store16(buffer + 2 * i, 0xA5A5);
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const std::vector<uint16_t> units = halvard::osk::utf16_units(text, limit);
    if (units.size() > limit || units.size() > 2 * text.size())
        std::abort();
    halvard::osk::write_utf16(memory, buffer, text, limit);
    if (memory.load16(buffer + 2 * static_cast<uint32_t>(units.size())) != 0)
        std::abort();
    for (uint32_t i = static_cast<uint32_t>(units.size()) + 1; i < guard_units; ++i)
        if (memory.load16(buffer + 2 * i) != 0xA5A5)
            std::abort();
    return 0;
}
