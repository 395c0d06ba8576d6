#pragma once
// Hosting an ad hoc session inside the game and the end of ad hoc play at the
// program's end. Nothing in this build starts discovery, a hosted server or
// the client yet, so the shutdown has nothing to stop.

namespace halvard {

// Stops local-network discovery, the in-game hosted server and the ad hoc client; never throws.
void adhoc_shutdown() noexcept;

}  // namespace halvard
