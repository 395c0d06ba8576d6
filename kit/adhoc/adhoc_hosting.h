#pragma once
// Hosting an ad hoc session inside the game, joining one elsewhere, and the end
// of ad hoc play at the program's end. The hosting record owns the hosted
// server for the whole run.

#include <string>

#include "kit/adhoc/server_status.h"

namespace halvard {

// The server this instance's client connects to: 127.0.0.1 (with the port unless 27312)
// while hosting, else network.server.
std::string adhoc_server_address();
bool adhoc_hosting();
// Why the last start failed; empty after a successful one.
std::string adhoc_host_error();
adhoc::ServerStatus adhoc_host_status();

// Starts the hosted server on network.host_port and announces it; true when it runs.
bool adhoc_host_start();
void adhoc_host_stop();
// Joins the session at `address` (ends hosting first), remembering it among the recent servers.
void adhoc_join(const std::string& address);
// Stops local-network discovery, the in-game hosted server and the ad hoc client; never throws.
void adhoc_shutdown() noexcept;

}  // namespace halvard
