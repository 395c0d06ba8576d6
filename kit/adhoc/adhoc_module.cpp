// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/adhoc/adhoc_module.h"

namespace halvard {

void register_adhoc(HleRegistrar&) {}

// The game cannot start ad hoc networking while the module binds nothing.
bool adhoc_networking_on() { return false; }

bool adhoc_session_active() { return false; }

}  // namespace halvard
