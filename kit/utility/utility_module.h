#pragma once
// The sceUtility dialogs (on-screen keyboard, message, game-data install) and the
// save-data functions over the memory-stick folder.

#include <filesystem>

namespace halvard {

class HleRegistrar;

void register_utility(HleRegistrar& registrar, const std::filesystem::path& memory_stick);

}  // namespace halvard
