// Mailboxes of the thread manager. Until they are written this binds nothing, so the
// game's imports of them get logging stubs.

#include "kit/hle/thread_manager.h"

namespace halvard {

void register_mailboxes(HleRegistrar&) {}

}  // namespace halvard
