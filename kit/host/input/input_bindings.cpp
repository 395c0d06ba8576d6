/*
 * Supplies two preset binding tables, converts bindings to and from text, and edits a table when
 * the user picks a key. A single list of names serves both directions: format builds its text
 * through name, and parse splits that text and resolves each part through from_name. Code 0 means
 * "no key" throughout, so it doubles as the failure result of from_name. assign works on the
 * caller's table and takes the key away from other actions, while parse looks at one binding alone
 * and does not check for such conflicts.
 */
#include "kit/host/input/input_bindings.h"

#include <cctype>

namespace halvard::input {
namespace {

struct KeyName {
    KeyCode code;
    const char* text;
};

// Searched from the top in both directions, so each code and each spelling, ignoring case, should
// occur once. No name may contain the " / " separator, or parse would cut it in two.
constexpr KeyName key_names[] = {
    {4, "A"}, {5, "B"}, {6, "C"}, {7, "D"}, {8, "E"}, {9, "F"}, {10, "G"}, {11, "H"}, {12, "I"},
    {13, "J"}, {14, "K"}, {15, "L"}, {16, "M"}, {17, "N"}, {18, "O"}, {19, "P"}, {20, "Q"},
    {21, "R"}, {22, "S"}, {23, "T"}, {24, "U"}, {25, "V"}, {26, "W"}, {27, "X"}, {28, "Y"},
    {29, "Z"},
    {30, "1"}, {31, "2"}, {32, "3"}, {33, "4"}, {34, "5"}, {35, "6"}, {36, "7"}, {37, "8"},
    {38, "9"}, {39, "0"},
    {40, "Enter"}, {41, "Esc"}, {42, "Backspace"}, {43, "Tab"}, {44, "Space"},
    {45, "-"}, {46, "="}, {47, "["}, {48, "]"}, {49, "\\"}, {50, "#"}, {51, ";"}, {52, "'"},
    {53, "`"}, {54, ","}, {55, "."}, {56, "/"},
    {57, "CapsLock"},
    {58, "F1"}, {59, "F2"}, {60, "F3"}, {61, "F4"}, {62, "F5"}, {63, "F6"}, {64, "F7"},
    {65, "F8"}, {66, "F9"}, {67, "F10"}, {68, "F11"}, {69, "F12"},
    {70, "PrintScreen"}, {71, "ScrollLock"}, {72, "Pause"}, {73, "Insert"}, {74, "Home"},
    {75, "PageUp"}, {76, "Delete"}, {77, "End"}, {78, "PageDown"},
    {79, "Right"}, {80, "Left"}, {81, "Down"}, {82, "Up"},
    {83, "Numlock"},
    {84, "Keypad Divide"}, {85, "Keypad Multiply"}, {86, "Keypad Minus"}, {87, "Keypad Plus"},
    {88, "Keypad Enter"},
    {89, "Keypad 1"}, {90, "Keypad 2"}, {91, "Keypad 3"}, {92, "Keypad 4"}, {93, "Keypad 5"},
    {94, "Keypad 6"}, {95, "Keypad 7"}, {96, "Keypad 8"}, {97, "Keypad 9"}, {98, "Keypad 0"},
    {99, "Keypad Period"}, {100, "NonUSBackslash"},
    {224, "Left Ctrl"}, {225, "Left Shift"}, {226, "Left Alt"}, {227, "Left GUI"},
    {228, "Right Ctrl"}, {229, "Right Shift"}, {230, "Right Alt"}, {231, "Right GUI"},
    {513, "Mouse Left"}, {514, "Mouse Middle"}, {515, "Mouse Right"}, {516, "Mouse 4"},
    {517, "Mouse 5"},
};

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters: passing a negative char to tolower is undefined, and bytes above 127
        // can be negative.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The blanks are part of the separator, so the "/" key can still be bound: "/ / A" splits into "/"
// and "A".
constexpr std::string_view separator = " / ";

}  // namespace

const BindingTable& default_bindings() {
    // Rows are positional and must follow the order of Action. The table is static, so the
    // returned reference stays valid; a caller who wants to edit it needs a copy.
    static const BindingTable table = {{
        {26, 0},    // stick_up: W
        {4, 0},     // stick_left: A
        {22, 0},    // stick_down: S
        {7, 0},     // stick_right: D
        {513, 0},   // triangle: Mouse Left
        {515, 9},   // circle: Mouse Right, F
        {44, 0},    // cross: Space
        {8, 0},     // square: E
        {20, 0},    // l: Q
        {225, 0},   // r: Left Shift
        {40, 43},   // start: Enter, Tab
        {42, 0},    // select: Backspace
        {82, 0},    // dpad_up: Up
        {80, 0},    // dpad_left: Left
        {81, 0},    // dpad_down: Down
        {79, 0},    // dpad_right: Right
        {12, 0},    // camera_up: I
        {13, 0},    // camera_left: J
        {14, 0},    // camera_down: K
        {15, 0},    // camera_right: L
    }};
    return table;
}

const BindingTable& classic_bindings() {
    static const BindingTable table = {{
        {12, 0},    // stick_up: I
        {13, 0},    // stick_left: J
        {14, 0},    // stick_down: K
        {15, 0},    // stick_right: L
        {22, 0},    // triangle: S
        {27, 0},    // circle: X
        {29, 0},    // cross: Z
        {4, 0},     // square: A
        {20, 0},    // l: Q
        {26, 0},    // r: W
        {40, 0},    // start: Enter
        {229, 42},  // select: Right Shift, Backspace
        {82, 0},    // dpad_up: Up
        {80, 0},    // dpad_left: Left
        {81, 0},    // dpad_down: Down
        {79, 0},    // dpad_right: Right
        {0, 0},     // camera_up
        {0, 0},     // camera_left
        {0, 0},     // camera_down
        {0, 0},     // camera_right
    }};
    return table;
}

std::string name(KeyCode code) {
    for (const auto& key : key_names) {
        if (key.code == code) return key.text;
    }
    // Scancodes without a listed name get a numbered one that from_name reads back, such as 101 as
    // "Key 101". Other unlisted codes, 0 and 512 among them, give an empty string.
    if (code >= 1 && code <= 511) return "Key " + std::to_string(code);
    return {};
}

KeyCode from_name(std::string_view text) {
    text = trim(text);
    if (text.empty()) return 0;
    for (const auto& key : key_names) {
        if (equal_ignoring_case(text, key.text)) return key.code;
    }
    // Accepted as input only; name writes these keys as "Enter" and "Esc".
    if (equal_ignoring_case(text, "Return")) return 40;
    if (equal_ignoring_case(text, "Escape")) return 41;
    // The blank in the prefix keeps names such as "Keypad 1" out of this branch. "Key 101" gives
    // 101, while "Key 0" and "Key 512" fall outside the range and give 0.
    if (text.size() > 4 && equal_ignoring_case(text.substr(0, 4), "Key ")) {
        std::string_view digits = text.substr(4);
        if (digits.size() > 9) return 0;  // keeps the sum in range
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value >= 1 && value <= 511) return static_cast<KeyCode>(value);
    }
    return 0;
}

std::string format(const Binding& keys) {
    std::string text;
    if (keys[0] != 0) text = name(keys[0]);
    if (keys[1] != 0) {
        if (!text.empty()) text += separator;
        text += name(keys[1]);
    }
    return text;
}

// Writes keys only on success, so a rejected text leaves the caller's binding as it was. Empty or
// blank text is valid and clears both slots.
bool parse(std::string_view text, Binding& keys) {
    text = trim(text);
    if (text.empty()) {
        keys = {0, 0};
        return true;
    }
    std::string_view first = text;
    std::string_view rest;
    bool has_rest = false;
    if (auto at = text.find(separator); at != std::string_view::npos) {
        first = text.substr(0, at);
        rest = text.substr(at + separator.size());
        has_rest = true;
    }
    KeyCode first_code = from_name(first);
    if (first_code == 0) return false;
    KeyCode second_code = 0;
    if (has_rest) {
        // A third key is refused, not dropped: "A / B / C" leaves "B / C" as the rest, which still
        // holds a separator.
        if (rest.find(separator) != std::string_view::npos) return false;
        second_code = from_name(rest);
        if (second_code == 0) return false;
    }
    keys = {first_code, second_code};
    return true;
}

namespace {

// Removes `key` from one binding; true when it was there.
bool remove_key(Binding& keys, KeyCode key) {
    // The second key moves up so that the first slot is filled before the second: removing 515
    // from {515, 9} leaves {9, 0}. Both slots can hold the same key, since parse accepts "A / A",
    // and then both are cleared.
    if (keys[0] == key) {
        if (keys[1] == key) {
            keys = {0, 0};
        } else {
            keys = {keys[1], 0};
        }
        return true;
    }
    if (keys[1] == key) {
        keys[1] = 0;
        return true;
    }
    return false;
}

}  // namespace

void assign(BindingTable& table, Action action, KeyCode key) {
    // Without this check, 0 would pass for a key and overwrite the second slot of a full binding.
    if (key == 0) return;
    Binding& keys = binding(table, action);
    if (remove_key(keys, key)) return;  // pressing a bound key unbinds it
    // A key drives one action at a time. With the default table, giving F (9) to square turns
    // circle from {515, 9} into {515, 0} and square from {8, 0} into {8, 9}.
    for (Binding& other : table) remove_key(other, key);
    if (keys[0] == 0) {
        keys[0] = key;
    } else {
        // When both slots are taken the new key replaces the second and the first stays: {515, 9}
        // given 44 becomes {515, 44}.
        keys[1] = key;
    }
}

}  // namespace halvard::input
