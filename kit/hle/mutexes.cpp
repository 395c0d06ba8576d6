// Mutexes and lightweight mutexes of the thread manager. Until they are written
// these bind nothing, so the game's imports of them get logging stubs.

#include "kit/hle/thread_manager.h"

namespace halvard {

void register_mutexes(HleRegistrar&) {}
void register_lightweight_mutexes(HleRegistrar&) {}

}  // namespace halvard
