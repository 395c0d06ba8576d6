// The utility dialogs: until the on-screen keyboard, message and game-data
// dialogs are written, only the savedata utility is bound; the game's imports
// of the others get the installation's logging stubs.

#include "kit/utility/utility_module.h"

#include "kit/utility/savedata_module.h"

namespace halvard {

void register_utility(HleRegistrar& registrar, const std::filesystem::path& memory_stick) {
    register_savedata(registrar, memory_stick);
}

}  // namespace halvard
