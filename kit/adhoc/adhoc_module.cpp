// The ad hoc HLE's registration and the two questions the rest of the system asks of it.

#include "kit/adhoc/adhoc_module.h"

#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/client.h"

namespace halvard {

void register_adhoc(HleRegistrar& registrar) {
    register_net(registrar);
    register_adhocctl(registrar);
    register_pdp(registrar);
    register_ptp(registrar);
    register_discover(registrar);
    register_netconf(registrar);
}

bool adhoc_networking_on() {
    const AdhocState& state = adhoc_state();
    return state.ctl_initialized || state.adhoc_initialized;
}

bool adhoc_session_active() {
    if (adhoc_hosting())
        return true;
    // A client never started is in no group; asking it would make it and its thread.
    if (!adhoc_client_started())
        return false;
    adhoc::Client& client = adhoc::Client::get();
    if (client.in_group())
        return true;
    const adhoc::Diagnostics diagnostics = client.diagnostics();
    return diagnostics.joining.has_value() || diagnostics.lost_for.has_value();
}

}  // namespace halvard
