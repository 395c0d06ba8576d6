/*
 * Reports the text input, save list, saves and texture-pack screens as closed and draws nothing
 * for them; the one call with a lasting effect is a text input request, which is kept in a single
 * slot until a test takes it.
 */
#include "kit/ui/screens_closed.h"

#include <optional>
#include <utility>

namespace halvard::ui {
namespace {

std::optional<std::pair<TextInputRequest, TextInputAnswer>> handed_over;

}  // namespace

bool text_input_open() { return false; }
void text_input_frame() {}
bool save_list_open() { return false; }
void save_list_frame() {}

void open_text_input(TextInputRequest request, TextInputAnswer answer) {
    // emplace replaces a request that is still waiting, so just the latest one can be read back.
    handed_over.emplace(std::move(request), std::move(answer));
}

bool take_text_input_for_tests(TextInputRequest& request, TextInputAnswer& answer) {
    if (!handed_over) return false;
    request = std::move(handed_over->first);
    answer = std::move(handed_over->second);
    // Emptying the slot makes a second take return false instead of handing out moved-from values.
    handed_over.reset();
    return true;
}

bool save_screen(bool) { return false; }
bool save_screen_open() { return false; }
void save_rows() {}
void open_import() {}
bool take_restart_request() { return false; }

void texture_pack_rows() {}
bool texture_pack_screen(bool) { return false; }
bool texture_pack_screen_open() { return false; }
bool texture_pack_import_busy() { return false; }
void texture_pack_import_tick() {}

}  // namespace halvard::ui
