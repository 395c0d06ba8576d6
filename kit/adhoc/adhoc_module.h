#pragma once
// The sceNet, sceNetAdhoc, sceNetAdhocctl, sceNetAdhocDiscover and sceWlanDrv modules and
// some sceUtility functions.

namespace halvard {

class HleRegistrar;

void register_adhoc(HleRegistrar& registrar);

}  // namespace halvard
