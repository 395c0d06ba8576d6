#pragma once
// How the keyboard utility reaches the interface's text input screen, filled
// in by the interface when it is there. Unfilled, there is no screen and the
// keyboard answers with the fixed name.

#include <functional>

#include "kit/utility/text_input_request.h"

namespace halvard {

// Opens the screen over the game; false when it cannot (the answer is then
// never called), else the answer comes once, later, on the main thread.
using GameTextInputScreen = std::function<bool(ui::TextInputRequest, ui::TextInputAnswer)>;

void set_game_text_input_screen(GameTextInputScreen screen);
// Through what is installed: false without a screen.
bool open_game_text_input(ui::TextInputRequest request, ui::TextInputAnswer answer);

}  // namespace halvard
