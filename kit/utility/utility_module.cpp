// The utility module: the keyboard, message and game-data dialogs, then the
// savedata utility over the memory-stick folder.

#include "kit/utility/utility_module.h"

#include "kit/utility/savedata_module.h"
#include "kit/utility/utility_dialogs.h"

namespace halvard {

void register_utility(HleRegistrar& registrar, const std::filesystem::path& memory_stick) {
    register_osk(registrar);
    register_msg_dialog(registrar);
    register_gamedata_install(registrar);
    register_savedata(registrar, memory_stick);
}

void reset_utility_dialogs_for_tests() {
    osk::reset_for_tests();
    msg_dialog::reset_for_tests();
    gamedata_install::reset_for_tests();
}

}  // namespace halvard
