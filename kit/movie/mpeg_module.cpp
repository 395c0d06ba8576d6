// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/movie/mpeg_module.h"

namespace halvard {

void register_mpeg(HleRegistrar&) {}

// No movie can play while the module binds nothing.
bool mpeg_active() { return false; }

}  // namespace halvard
