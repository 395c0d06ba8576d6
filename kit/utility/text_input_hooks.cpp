/*
 * Keeps one installed screen callback in a function-local static and moves each request and its
 * answer into it, or returns false while none is installed.
 */
#include "kit/utility/text_input_hooks.h"

#include <utility>

namespace halvard {

namespace {

GameTextInputScreen& screen() {
    static GameTextInputScreen installed;
    return installed;
}

}  // namespace

void set_game_text_input_screen(GameTextInputScreen installed) { screen() = std::move(installed); }

bool open_game_text_input(ui::TextInputRequest request, ui::TextInputAnswer answer) {
    if (!screen())
        return false;
    return screen()(std::move(request), std::move(answer));
}

}  // namespace halvard
