#pragma once
// The game-facing screens that later work draws: the text input screen and the save list.
// Until then they are never open.

namespace halvard::ui {

bool text_input_open();
void text_input_frame();
bool save_list_open();
void save_list_frame();

}  // namespace halvard::ui
