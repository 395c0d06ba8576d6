#pragma once
// The inner registrars of register_system and what they share, in the order of binding.

#include <cstdint>
#include <span>
#include <string>

#include "runtime/runtime.h"

namespace halvard {

class HleRegistrar;

// UtilsForUser.
void register_utils(HleRegistrar& registrar);
// LoadExecForUser, StdioForUser and ModuleMgrForUser.
void register_process(HleRegistrar& registrar);
// InterruptManager.
void register_interrupts(HleRegistrar& registrar);
// scePower.
void register_power(HleRegistrar& registrar);
// sceSuspendForUser's power locks.
void register_power_locks(HleRegistrar& registrar);
// sceImposeSetLanguageMode and sceImposeGetLanguageMode.
void register_language(HleRegistrar& registrar);
// sceImposeSetUMDPopup.
void register_umd_popup(HleRegistrar& registrar);
// sceOpenPSIDGetOpenPSID.
void register_identity(HleRegistrar& registrar);
// sceUtility's system parameters and module loading.
void register_system_params(HleRegistrar& registrar);

// The one handler of every system function that only answers 0.
void answer_zero_system(corvane::Runtime& runtime, corvane::AllegrexContext& context);

// The name a module file's first bytes give: the text at 10 bytes after the first "~PSP"
// that leaves at least 43 bytes from its start, up to a 0 byte and at most 28 bytes;
// "unknown" without one.
std::string stock_module_name(std::span<const uint8_t> head);

}  // namespace halvard
