// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/adhoc/adhoc_module.h"

namespace halvard {

void register_adhoc(HleRegistrar&) {}

}  // namespace halvard
