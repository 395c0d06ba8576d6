#pragma once
// The small system modules: UtilsForUser, LoadExecForUser, StdioForUser, ModuleMgrForUser,
// InterruptManager, scePower, sceRtc, sceSuspendForUser, sceImpose, sceOpenPSID, sceUtility.

namespace halvard {

class HleRegistrar;

void register_system(HleRegistrar& registrar);

}  // namespace halvard
