#pragma once
// The setup through system dialogs (SDL message boxes and the open-file
// dialog), for when the in-game interface cannot draw its setup screens.
// Progress shows on the console only. Nothing is shown when the kit runs
// without rendering (SKELDA_NO_RENDER set, not "0", not empty).

#include "kit/install/installer_ui.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace halvard::install {

// SDL's message box kinds; every box is also laid out left to right.
inline constexpr uint32_t error_box = 0x10;
inline constexpr uint32_t information_box = 0x40;
// SDL's button flags: the button answers Return, Escape, or both.
inline constexpr uint32_t return_key = 1;
inline constexpr uint32_t escape_key = 2;

struct DialogButton {
    int id;
    const char* text;
    uint32_t flags;
};

// A DialogUi with SDL's video started for its lifetime, or empty when
// dialogs cannot be shown (no rendering, or no display: then a "Setup: no
// display for dialogs" line on standard error).
std::unique_ptr<InstallerUi> make_dialog_ui();

// The error box of the program entry's problem report; true when the player
// chose to set up again. False at once without rendering.
bool report_problem_in_dialog(const std::string& title, const std::string& text, bool offer_setup);

// The id of the button pressed, or -1 when none was, the box could not be shown or a stop
// signal ended it (see DialogStopWatch).
int show_dialog(uint32_t kind, const char* title, const std::string& text, std::span<const DialogButton> buttons);

// An image size in decimal gigabytes with one decimal, rounded to the nearest: "1.6 GB".
std::string gigabytes_text(uint64_t bytes);

// Open-file dialogs whose answer SDL has not delivered yet; their callbacks
// keep what they write alive until then.
int file_dialogs_awaiting_answer();

}  // namespace halvard::install
