// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/adhoc/net_offline.h"

namespace halvard {

void register_net_offline(HleRegistrar&) {}

}  // namespace halvard
