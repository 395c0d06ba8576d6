#pragma once
// What the savedata module needs from floors above it, filled in by them when
// they are there: the host save list (the interface, once it has a window) and
// the input script's queued answers. Unfilled, the list "cannot open" and there
// are no answers, and the module picks by itself.

#include <functional>
#include <optional>
#include <string>

#include "kit/savedata/save_list_types.h"

namespace halvard {

struct SaveListScreen {
    // Opens the list; false when it cannot (on_close is then never called).
    std::function<bool(ui::SaveListRequest, ui::SaveListClose)> open;
    // Closes an open list with no answer.
    std::function<void()> cancel;
};

void set_save_list_screen(SaveListScreen screen);
void set_save_answer_source(std::function<std::optional<std::string>()> source);

// Through what is installed: false without a screen, nothing without a source.
bool open_save_list_screen(ui::SaveListRequest request, ui::SaveListClose on_close);
void cancel_save_list_screen();
std::optional<std::string> take_scripted_save_answer();

}  // namespace halvard

