/*
 * Converts between UTF-8 and code points, edits a line of text at a cursor, and builds and walks
 * the key rows that type it. The text is held as UTF-32, so a cursor step, an erase and a unit of
 * the length limit are each one code point, whatever its size in bytes. The rows are plain values,
 * and the selected row and column are kept by the caller.
 */
#include "kit/ui/text_input_editing.h"

#include "kit/utility/text_input_request.h"

#include <algorithm>

namespace halvard::ui {

std::u32string decode_lenient_utf8(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i++]);
        uint32_t value = lead;
        int more = 0;
        // The thresholds run from the highest down, since a larger lead byte passes the lower ones
        // too. E2 80 A6 gives 2, then 0x80, then 0x2026; a stray byte from 0x80 to 0xBF matches
        // none and keeps its value.
        if (lead >= 0xF0) {
            value = lead & 0x07;
            more = 3;
        } else if (lead >= 0xE0) {
            value = lead & 0x0F;
            more = 2;
        } else if (lead >= 0xC0) {
            value = lead & 0x1F;
            more = 1;
        }
        // Stopping at the text's end keeps the read in bounds; E2 80 cut off there yields 0x80.
        for (; more > 0 && i < text.size(); --more)
            value = (value << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
        out.push_back(static_cast<char32_t>(value));
    }
    return out;
}

std::string utf8_from_utf32(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        const auto v = static_cast<uint32_t>(c);
        if (v < 0x80) {
            out += static_cast<char>(v);
        } else if (v < 0x800) {
            out += static_cast<char>(0xC0 | (v >> 6));
            out += static_cast<char>(0x80 | (v & 0x3F));
        } else if (v <= 0xFFFF) {
            out += static_cast<char>(0xE0 | (v >> 12));
            out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((v >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (v & 0x3F));
        }
    }
    return out;
}

bool TextEdit::accepts(uint32_t c) const { return filter ? filter(c) : printable_ascii(c); }

void TextEdit::start(std::string_view initial_text) {
    text.clear();
    for (const char32_t c : decode_lenient_utf8(initial_text)) {
        if (text.size() >= max_length) continue;
        if (accepts(static_cast<uint32_t>(c))) text.push_back(c);
    }
    cursor = text.size();
}

bool TextEdit::type(uint32_t c) {
    if (!accepts(c) || text.size() >= max_length) return false;
    // The fields are public, so the text may have shrunk without the cursor; it is pulled back
    // before serving as an insert position.
    cursor = std::min(cursor, text.size());
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(cursor), static_cast<char32_t>(c));
    ++cursor;
    // A locked shift lasts. The character goes in as given, so the caller has to pick the shifted
    // code point.
    if (shift == ShiftState::once) shift = ShiftState::off;
    return true;
}

void TextEdit::erase_before_cursor() {
    cursor = std::min(cursor, text.size());
    if (cursor == 0) return;
    text.erase(cursor - 1, 1);
    --cursor;
}

void TextEdit::delete_at_cursor() {
    if (cursor < text.size()) text.erase(cursor, 1);
}

// Zero is tested before the subtraction, which would wrap the unsigned cursor and land it at the
// end.
void TextEdit::cursor_left() { cursor = cursor < 1 ? 0 : std::min(text.size(), cursor - 1); }
void TextEdit::cursor_right() { cursor = std::min(text.size(), cursor + 1); }

void TextEdit::cycle_shift() {
    shift = shift == ShiftState::off ? ShiftState::once : shift == ShiftState::once ? ShiftState::locked : ShiftState::off;
}

namespace {

// The shifted text must be at least as long as the plain one, whose length sets the loop.
KeyboardRow character_row(std::u32string_view plain, std::u32string_view shifted) {
    KeyboardRow row;
    for (size_t i = 0; i < plain.size(); ++i)
        row.push_back({KeyKind::character, static_cast<uint32_t>(plain[i]), static_cast<uint32_t>(shifted[i]), 1.0f});
    return row;
}

const std::vector<KeyboardRow>& letter_rows() {
    static const std::vector<KeyboardRow> rows = {
        character_row(U"1234567890", U"1234567890"),
        character_row(U"qwertyuiop", U"QWERTYUIOP"),
        character_row(U"asdfghjkl'", U"ASDFGHJKL'"),
        character_row(U"zxcvbnm,.-", U"ZXCVBNM,.-"),
    };
    return rows;
}

const std::vector<KeyboardRow>& symbol_rows() {
    static const std::vector<KeyboardRow> rows = {
        character_row(U"1234567890", U"1234567890"),
        character_row(U"!?&'\"()-_~", U"!?&'\"()-_~"),
        character_row(U"#$%@=+*/\\|", U"#$%@=+*/\\|"),
        character_row(U":;^`<>[]{}", U":;^`<>[]{}"),
    };
    return rows;
}

}  // namespace

std::vector<KeyboardRow> keyboard_rows(bool symbols, bool system_keyboard) {
    std::vector<KeyboardRow> rows = symbols ? symbol_rows() : letter_rows();
    KeyboardRow last = {{KeyKind::shift, 0, 0, 1.5f},
                        {KeyKind::symbols, 0, 0, 1.5f},
                        {KeyKind::space, 32, 32, 2.5f},
                        {KeyKind::erase, 0, 0, 1.5f}};
    if (system_keyboard) last.push_back({KeyKind::system_keyboard, 0, 0, 1.5f});
    last.push_back({KeyKind::cancel, 0, 0, 1.5f});
    last.push_back({KeyKind::accept, 0, 0, 1.5f});
    rows.push_back(std::move(last));
    return rows;
}

std::vector<std::pair<float, float>> row_geometry(const KeyboardRow& row) {
    float sum = 0.0f;
    for (const KeyboardKey& key : row) sum += key.width;
    std::vector<std::pair<float, float>> out;
    float left = 0.0f;
    for (const KeyboardKey& key : row) {
        // In a row of total width 11.5 a key of 1.5 becomes about 1.30 wide; a row without width
        // gives zeros, not a division by zero.
        const float width = sum > 0.0f ? key.width * 10.0f / sum : 0.0f;
        out.emplace_back(left, width);
        left += width;
    }
    return out;
}

void clamp_selection(const std::vector<KeyboardRow>& rows, int32_t& row, int32_t& column) {
    // With no rows the upper bound below would be -1, under the lower one, which std::clamp does
    // not allow.
    if (rows.empty()) {
        row = column = 0;
        return;
    }
    row = std::clamp<int32_t>(row, 0, static_cast<int32_t>(rows.size()) - 1);
    const auto keys = static_cast<int32_t>(rows[static_cast<size_t>(row)].size());
    column = keys > 0 ? std::clamp<int32_t>(column, 0, keys - 1) : 0;
}

void move_selection(const std::vector<KeyboardRow>& rows, int32_t& row, int32_t& column, int dx, int dy) {
    clamp_selection(rows, row, column);
    if (rows.empty()) return;
    const auto count = static_cast<int32_t>(rows[static_cast<size_t>(row)].size());
    // The remainder of a negative number is not positive in C++, so the count is added and the
    // remainder taken again: column 0 with dx -1 in ten keys gives -1, then 9.
    if (dx != 0 && count > 0) column = ((column + dx) % count + count) % count;
    if (dy != 0) {
        const auto geometry = row_geometry(rows[static_cast<size_t>(row)]);
        const float centre = geometry[static_cast<size_t>(column)].first + geometry[static_cast<size_t>(column)].second * 0.5f;
        const auto n = static_cast<int32_t>(rows.size());
        row = ((row + dy) % n + n) % n;
        const auto next = row_geometry(rows[static_cast<size_t>(row)]);
        // The first key whose right edge lies past the old centre wins; the last key stands in if
        // there is none. From column 4 of a ten-key row the centre is 4.5, and in a bottom row
        // with edges at 1.5, 3 and 5.5 that selects column 2, the space key.
        column = static_cast<int32_t>(next.size()) - 1;
        for (size_t i = 0; i < next.size(); ++i)
            if (next[i].first + next[i].second > centre) {
                column = static_cast<int32_t>(i);
                break;
            }
    }
}

}  // namespace halvard::ui
