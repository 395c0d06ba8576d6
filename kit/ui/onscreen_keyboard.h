#pragma once
// The on-screen keyboard: a modal panel over everything in which the player types a short
// text with a gamepad, the mouse or a physical keyboard. One keyboard at a time; its answer
// comes once, through the callback: the text in UTF-8, or nothing when the player cancelled.
// The game's keyboard utility reaches it through its text-input hook
// (install_text_input_screen); the menu's text rows call open_text_input. Main thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/ui/text_input_editing.h"
#include "kit/utility/text_input_request.h"

namespace halvard::ui {

// For the interface itself: the caller is interactive already.
void open_text_input(TextInputRequest request, TextInputAnswer answer);
// For the game: holds the shell's frame, takes the game's input and makes the layer
// interactive; false without a shell (the answer is then dropped uncalled).
bool open_game_text_input(TextInputRequest request, TextInputAnswer answer);
bool text_input_open();
void cancel_text_input();
// Input and drawing of one frame, inside the layer's frame; nothing while closed.
void text_input_frame();

// Fills the keyboard utility's hook with this screen.
void install_text_input_screen();

// The counter's colour: warning within 600 ms of a refusal, else muted below the limit and
// the accent at it.
uint32_t counter_colour(int64_t now_ns, int64_t refusal_ns, size_t length, size_t max_length);

// Tests only: the state's text and cursor, shift, symbols, the selected key, whether the
// system keyboard was asked for, the limit and the texts shown above the field.
struct TextInputView {
    std::u32string text;
    size_t cursor = 0;
    ShiftState shift = ShiftState::off;
    bool symbols = false;
    int32_t row = 0, column = 0;
    bool system_keyboard = false;
    size_t max_length = 0;
    std::string title;
    std::string prompt;
};
TextInputView text_input_view();
void press_selected_key_for_tests();
void reset_text_input_for_tests();

}  // namespace halvard::ui
