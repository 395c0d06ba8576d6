#pragma once
// The game-facing screens drawn over the running game: the text input screen and the save list.

#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/save_list_screen.h"
