#pragma once
// The sceUtility dialogs answered without the savedata utility: the on-screen
// keyboard, the message dialog and the game-data install. Each runs the
// utility status machine the game polls (0 none, 1 started, 2 running,
// 3 finished, 4 shut down).

namespace halvard {

class HleRegistrar;

void register_osk(HleRegistrar& registrar);
void register_msg_dialog(HleRegistrar& registrar);
void register_gamedata_install(HleRegistrar& registrar);

// Puts the three dialogs' states back to their start, for tests.
void reset_utility_dialogs_for_tests();

namespace osk {
void reset_for_tests();
}
namespace msg_dialog {
void reset_for_tests();
}
namespace gamedata_install {
void reset_for_tests();
}

}  // namespace halvard
