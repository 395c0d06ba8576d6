/*
 * Keeps the installed save list and answer functions in one shared object and passes calls on to
 * them, with a fixed reply where none is installed.
 */
#include "kit/utility/save_list_hooks.h"

#include <utility>

namespace halvard {

namespace {

struct Hooks {
    SaveListScreen screen;
    std::function<std::optional<std::string>()> answers;
};

Hooks& hooks() {
    static Hooks state;
    return state;
}

}  // namespace

void set_save_list_screen(SaveListScreen screen) { hooks().screen = std::move(screen); }

void set_save_answer_source(std::function<std::optional<std::string>()> source) {
    hooks().answers = std::move(source);
}

bool open_save_list_screen(ui::SaveListRequest request, ui::SaveListClose on_close) {
    // Calling an empty std::function would throw, so a missing screen is reported as a list that
    // did not open.
    if (!hooks().screen.open)
        return false;
    return hooks().screen.open(std::move(request), std::move(on_close));
}

void cancel_save_list_screen() {
    if (hooks().screen.cancel)
        hooks().screen.cancel();
}

std::optional<std::string> take_scripted_save_answer() {
    if (!hooks().answers)
        return std::nullopt;
    return hooks().answers();
}

}  // namespace halvard
