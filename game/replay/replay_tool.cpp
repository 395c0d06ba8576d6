#include "game/replay/replay_tool.h"

#include <iostream>

#include "kit/settings/game_profile.h"

namespace skelda::replay {

// The recording backend and its replay are not part of this build yet; the
// hand-off answers as for a backend that cannot run.
int run(int, char**) {
    std::cerr << halvard::game().app_name << ": --replay is not available in this build (no GE replay tool yet)\n";
    return 2;
}

}  // namespace skelda::replay
