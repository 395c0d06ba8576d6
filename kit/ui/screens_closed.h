#pragma once
// The screens that later work draws: the text input screen, the save list, the saves
// screen and the texture-pack screens. Until then they are never open: the menu keeps
// their places (its dump shows their markers) and text rows hand their requests here.

#include "kit/utility/text_input_request.h"

namespace halvard::ui {

bool text_input_open();
void text_input_frame();
bool save_list_open();
void save_list_frame();

// Opens the text input screen for one of the interface's own rows. With no screen yet the
// request is only kept (tests read it back) and the answer is never called.
void open_text_input(TextInputRequest request, TextInputAnswer answer);
// Tests only: takes the last request and its answer handed over, if any.
bool take_text_input_for_tests(TextInputRequest& request, TextInputAnswer& answer);

// The saves screen of the System tab: true while it draws itself.
bool save_screen(bool back);
bool save_screen_open();
// The System tab's save rows.
void save_rows();
// Opens the import browser of the saves screen.
void open_import();
// True once after an import asked for the program to restart.
bool take_restart_request();

// The Video tab's texture-pack rows and screen.
void texture_pack_rows();
bool texture_pack_screen(bool back);
bool texture_pack_screen_open();
bool texture_pack_import_busy();
void texture_pack_import_tick();

}  // namespace halvard::ui
