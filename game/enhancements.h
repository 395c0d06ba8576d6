#pragma once
// The game's enhancement options, applied by guest-memory writes and display-rate
// pacing. This build carries the option table only; the effects are not built
// yet, so installing them binds nothing.

#include <cstddef>
#include <span>

#include "kit/settings/game_profile.h"

namespace halvard {
class HleRegistrar;
}

namespace halvard::enhancements {

// The option table the profile takes as its game_options.
std::span<const GameOption> options();
// Installs the option effects (by wrapping sceGeDrawSync once they exist).
void install(HleRegistrar& registrar);

}  // namespace halvard::enhancements
