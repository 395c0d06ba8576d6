// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/audio/atrac_module.h"

namespace halvard {

void register_atrac(HleRegistrar&) {}

}  // namespace halvard
