/*
 * Converts text between the UTF-16 in guest memory and UTF-8 strings on the host. Reading first
 * collects units up to the terminator, then joins surrogate pairs and encodes each code point.
 * Writing decodes UTF-8 into a bounded list of units and stores it with a terminator, so the limit
 * counts UTF-16 units rather than bytes or characters.
 */
#include "kit/utility/osk_text.h"

namespace halvard::osk {

namespace {

// The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC. A
// lone surrogate takes the three-byte branch like any other value below 0x10000.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string read_utf16(const corvane::GuestMemory& memory, uint32_t address) {
    std::string text;
    if (address == 0)
        return text;
    std::vector<uint16_t> units;
    for (uint32_t i = 0; i < max_guest_units; ++i) {
        const uint32_t at = address + 2 * i;
        if (!memory.contains(at, 2))
            break;
        const uint16_t unit = memory.load16(at);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (high_surrogate(cp) && i + 1 < units.size() && low_surrogate(units[i + 1])) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(text, cp);
    }
    return text;
}

std::vector<uint16_t> utf16_units(std::string_view text, size_t limit) {
    std::vector<uint16_t> units;
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = static_cast<uint8_t>(text[i++]);
        // Bytes below 0xC0, stray continuation bytes included, stand for the code point of their
        // own value.
        uint32_t cp = lead;
        size_t follow = 0;
        if (lead >= 0xF0) {
            cp = lead & 0x07;
            follow = 3;
        } else if (lead >= 0xE0) {
            cp = lead & 0x0F;
            follow = 2;
        } else if (lead >= 0xC0) {
            cp = lead & 0x1F;
            follow = 1;
        }
        // Following bytes are taken as they come; a cut sequence uses what there is.
        for (; follow > 0 && i < text.size(); --follow)
            cp = (cp << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
        const size_t needed = cp >= 0x10000 ? 2 : 1;
        // Checked for the whole character, so a pair is never cut in half at the limit.
        if (units.size() + needed > limit)
            break;
        if (cp >= 0x10000) {
            // 0xD7C0 is 0xD800 less the 0x40 that 0x10000 leaves after the shift: 0x1F600 gives
            // 0x7D + 0xD7C0 = 0xD83D.
            units.push_back(static_cast<uint16_t>((cp >> 10) + 0xD7C0));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    return units;
}

// The buffer needs room for limit + 1 units, as the terminator is not counted in the limit.
void write_utf16(corvane::GuestMemory& memory, uint32_t address, std::string_view text, size_t limit) {
    const std::vector<uint16_t> units = utf16_units(text, limit);
    for (size_t i = 0; i < units.size(); ++i)
        memory.store16(address + static_cast<uint32_t>(2 * i), units[i]);
    memory.store16(address + static_cast<uint32_t>(2 * units.size()), 0);
}

}  // namespace halvard::osk
