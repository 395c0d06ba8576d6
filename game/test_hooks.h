#pragma once
// The game's test switches and probes. Of them this build has the unlock-all
// switch's answer; the per-flip work is not built yet.

#include <cstdint>

namespace corvane {
class Runtime;
}
namespace halvard {
class HleRegistrar;
}

namespace halvard::test_hooks {

// True when SKELDA_TEST_UNLOCK_ALL is set, not empty and does not begin with "0".
bool install(HleRegistrar& registrar);
// The switches' work at each flip, before the display module's flip.
void flip(corvane::Runtime& runtime, uint64_t flip_count);

}  // namespace halvard::test_hooks
