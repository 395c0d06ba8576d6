#pragma once
// The game's test switches: a race clock that pins the random seeds and replays
// recorded frame times, no damage, unlock all, traces of chosen HLE calls and of the
// game's rand(), and per-flip watches of the player's ship, the race grid, the random
// state and chosen guest words. Instruments for measuring the port, never for play.

#include <cstdint>

namespace corvane {
class Runtime;
}
namespace halvard {
class HleRegistrar;
}

namespace halvard::test_hooks {

// Reads the install-time switches and binds their wrappers; true when sceKernelGetGPI
// is to answer "everything unlocked".
bool install(HleRegistrar& registrar);
// The switches' work at each flip (1 at the first), before the display module's flip.
void flip(corvane::Runtime& runtime, uint64_t flip_count);

}  // namespace halvard::test_hooks
