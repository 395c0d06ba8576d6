#pragma once
// The on-screen keyboard's text and keys without any drawing: the lenient UTF-8 reading of
// the initial text, typing with the filter and the length limit, erasing and cursor steps,
// the shift cycle, and the key rows with their geometry and selection moves. The keyboard
// screen drives it; it is kept apart so it can be tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::ui {

enum class KeyKind : uint32_t {
    character = 0, shift = 1, symbols = 2, space = 3, erase = 4, system_keyboard = 5, cancel = 6, accept = 7
};
enum class ShiftState : uint32_t { off = 0, once = 1, locked = 2 };

struct KeyboardKey {
    KeyKind kind = KeyKind::character;
    uint32_t code_point = 0;
    uint32_t shifted = 0;
    float width = 1.0f;
};

using KeyboardRow = std::vector<KeyboardKey>;

// Byte by byte: a lead byte takes as many following bytes as it announces, whatever they are;
// every other byte is a code point of its own; the end cuts a sequence short.
std::u32string decode_lenient_utf8(std::string_view text);
// Every code point written as one to four bytes; none is refused.
std::string utf8_from_utf32(std::u32string_view text);

struct TextEdit {
    std::u32string text;
    size_t cursor = 0;
    size_t max_length = 16;
    std::function<bool(uint32_t)> filter;  // empty: printable ASCII
    ShiftState shift = ShiftState::off;

    bool accepts(uint32_t c) const;
    // Keeps the first accepted code points up to the limit; the cursor goes to the end.
    void start(std::string_view initial_text);
    // False when refused (by the filter or a full text); a typed character ends a one-time shift.
    bool type(uint32_t c);
    void erase_before_cursor();
    void delete_at_cursor();
    void cursor_left();
    void cursor_right();
    void cursor_home() { cursor = 0; }
    void cursor_end() { cursor = text.size(); }
    void cycle_shift();
};

// The five rows of the layout shown: letters or symbols, and row 4 with the system keyboard's
// key only when the platform has a screen keyboard.
std::vector<KeyboardRow> keyboard_rows(bool symbols, bool system_keyboard);
// Each key's left edge and width, scaled so the row spans ten units.
std::vector<std::pair<float, float>> row_geometry(const KeyboardRow& row);
// Clamps row and column into the rows, then steps by dx or dy with wrapping; a vertical
// step keeps the horizontal position.
void move_selection(const std::vector<KeyboardRow>& rows, int32_t& row, int32_t& column, int dx, int dy);
// The row and column clamped into the rows.
void clamp_selection(const std::vector<KeyboardRow>& rows, int32_t& row, int32_t& column);

}  // namespace halvard::ui
