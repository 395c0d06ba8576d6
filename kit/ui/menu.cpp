// Until the menu is written it never opens over the game.

#include "kit/ui/menu.h"

namespace halvard::ui {

bool menu_over_game() { return false; }

}  // namespace halvard::ui
