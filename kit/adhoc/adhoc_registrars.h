#pragma once
// The inner registrars of the ad hoc HLE, called by register_adhoc in their fixed order.

namespace halvard {

class HleRegistrar;

// sceNet, sceNetAdhocDiscover's suspend request and sceWlanDrv.
void register_net(HleRegistrar& registrar);
// sceNetAdhocctl.
void register_adhocctl(HleRegistrar& registrar);

}  // namespace halvard
