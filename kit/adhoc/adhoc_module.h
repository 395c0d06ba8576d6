#pragma once
// The sceNet, sceNetAdhoc, sceNetAdhocctl, sceNetAdhocDiscover and sceWlanDrv modules and
// some sceUtility functions.

namespace halvard {

class HleRegistrar;

void register_adhoc(HleRegistrar& registrar);

// Whether the game has started ad hoc networking, and whether an ad hoc session is active
// (hosting, in a group, or the client linked).
bool adhoc_networking_on();
bool adhoc_session_active();

}  // namespace halvard
