// Until the interface is written it draws nothing, and no menu is ever asked for.

#include "kit/ui/layer.h"

namespace halvard::ui {

void attach(host::Shell&) {}
void draw_over_game() {}
bool take_quit_request() { return false; }
bool menu_requested() { return false; }
bool menu_pauses() { return true; }
void open_menu_over_game() {}
bool run_menu() { return true; }

}  // namespace halvard::ui
