#pragma once
// Hosting an ad hoc session inside the game and the end of ad hoc play at the
// program's end. Nothing in this build starts discovery, a hosted server or
// the client yet, so the shutdown has nothing to stop.

#include "kit/adhoc/server_status.h"

namespace halvard {

// Whether this program's built-in server runs; nothing hosts yet.
bool adhoc_hosting();
// A copy of the hosted server's state; empty while nothing hosts.
adhoc::ServerStatus adhoc_host_status();

// Stops local-network discovery, the in-game hosted server and the ad hoc client; never throws.
void adhoc_shutdown() noexcept;

}  // namespace halvard
