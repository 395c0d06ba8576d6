#pragma once
// Opening the server's listening sockets.

#include <cstdint>
#include <string>

namespace halvard::adhoc {

// A non-blocking listening TCP socket on `port` for IPv6 and IPv4 (IPv4 alone where IPv6
// cannot be had); -1 with the reason in `error` when it cannot be opened.
int open_listener(uint16_t port, std::string& error);

}  // namespace halvard::adhoc
