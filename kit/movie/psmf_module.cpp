// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/movie/psmf_module.h"

namespace halvard {

void register_psmf(HleRegistrar&) {}

}  // namespace halvard
