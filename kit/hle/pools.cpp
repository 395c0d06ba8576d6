// Variable and fixed pools of the thread manager. Until they are written these
// bind nothing, so the game's imports of them get logging stubs.

#include "kit/hle/thread_manager.h"

namespace halvard {

void register_vpls(HleRegistrar&) {}
void register_fpls(HleRegistrar&) {}

}  // namespace halvard
