#pragma once
// The savedata utility (sceUtilitySavedata*): save, load, list, delete and size
// requests answered with PSP save folders on the memory stick.

#include <filesystem>

namespace halvard {

class HleRegistrar;

void register_savedata(HleRegistrar& registrar, const std::filesystem::path& memory_stick);
// Puts the module's dialog state back to its start, for tests.
void reset_savedata_for_tests();

}  // namespace halvard
