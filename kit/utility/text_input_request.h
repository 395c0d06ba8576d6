#pragma once
// What any part of the program hands to the text input screen, and the
// character rules it uses. The screen itself lives in the interface above this
// floor and is reached through text_input_hooks.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvard::ui {

struct TextInputRequest {
    std::string title;         // heading of the screen (UTF-8)
    std::string prompt;        // a line under the title when not empty
    std::string initial_text;  // what the entry starts with
    size_t max_length = 16;    // most characters (code points) the entry may hold
    // Which characters may be typed; empty: printable ASCII.
    std::function<bool(uint32_t)> accept;
};

// The entered text (UTF-8), or nothing when the player cancelled.
using TextInputAnswer = std::function<void(std::optional<std::string>)>;

// Digits, ASCII letters, the space and " !#$&'()+,-./:;=?@_~".
bool name_character(uint32_t code_point);
// 32 to 126.
bool printable_ascii(uint32_t code_point);

}  // namespace halvard::ui
