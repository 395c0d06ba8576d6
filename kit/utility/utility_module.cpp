// Until this module is written it binds nothing: the game's imports of it get
// the installation's logging stubs.

#include "kit/utility/utility_module.h"

namespace halvard {

void register_utility(HleRegistrar&, const std::filesystem::path&) {}

}  // namespace halvard
