#include "game/enhancements.h"

#include "kit/settings/skelda/skelda_profile.h"

namespace halvard::enhancements {

std::span<const GameOption> options() {
    // The rows live with the profile data, which the kit reads without the game layer.
    return skelda_profile().game_options;
}

void install(HleRegistrar&) {}

}  // namespace halvard::enhancements
