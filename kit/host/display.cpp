// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/host/display.h"

namespace halvard {

void register_media(HleRegistrar&) {}

}  // namespace halvard
