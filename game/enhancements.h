#pragma once
// The game's enhancement options: their table, and the sceGeDrawSync wrapper that applies
// the two that work inside the game's memory (sixty frames a second in the 30 fps race
// modes, smooth full-screen flashes) after the display-rate step.

#include <cstddef>
#include <span>

#include "kit/settings/game_profile.h"

namespace corvane {
class GuestMemory;
}

namespace halvard {
class HleRegistrar;
}

namespace halvard::enhancements {

// The option table the profile takes as its game_options.
std::span<const GameOption> options();
// Wraps sceGeDrawSync once (nothing when it has no body yet).
void install(HleRegistrar& registrar);

// The two pokes of one draw sync, with the options' values; true for each write made.
struct PokeResult {
    bool sixty_fps = false;
    bool smooth_flashes = false;
};
PokeResult apply_pokes(corvane::GuestMemory& memory, uint32_t sixty_fps, uint32_t smooth_flashes);

}  // namespace halvard::enhancements
