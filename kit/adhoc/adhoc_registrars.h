#pragma once
// The inner registrars of the ad hoc HLE, called by register_adhoc in their fixed order.

#include <cstdint>

namespace corvane {
class GuestMemory;
}

namespace halvard {

class HleRegistrar;

// sceNet, sceNetAdhocDiscover's suspend request and sceWlanDrv.
void register_net(HleRegistrar& registrar);
// sceNetAdhocctl.
void register_adhocctl(HleRegistrar& registrar);
// sceNetAdhoc's Init, Term and datagram functions.
void register_pdp(HleRegistrar& registrar);
// sceNetAdhoc's stream (PTP) functions.
void register_ptp(HleRegistrar& registrar);
// sceNetAdhocDiscover's five functions.
void register_discover(HleRegistrar& registrar);
// sceUtility's network connection dialog.
void register_netconf(HleRegistrar& registrar);
// The dialog's step shared by its Update and GetStatus: the status before the step.
uint32_t netconf_poll(corvane::GuestMemory& memory);

}  // namespace halvard
