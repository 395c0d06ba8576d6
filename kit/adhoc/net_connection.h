#pragma once
// One non-blocking TCP connection of the ad hoc client with its buffers: the
// server link and every relay link use the same connect, read, flush and close
// rules.

#include <string>

#include "kit/adhoc/client_types.h"
#include "kit/adhoc/net_address.h"

namespace halvard::adhoc::net {

struct Connection {
    int fd = -1;
    bool connected = false;
    bool failed = false;
    std::string input;
    std::string output;
    ClientTime connect_started{};
    ClientTime last_progress{};
    bool read_paused = false;

    bool has_socket() const { return fd >= 0; }
};

// Closes the socket and empties both buffers (the input too unless `keep_input`); `failed`
// is left as it is.
void close_connection(Connection& connection, bool keep_input = false);
// Closes the connection and marks it failed.
void fail_connection(Connection& connection, bool keep_input = false);
// Starts a non-blocking connect; false (and failed) when the socket cannot be made or the
// connect fails at once.
bool connect_nonblocking(Connection& connection, const Address& address, ClientTime now);
// After a poll that reported `revents` for a connection still connecting.
void complete_connect(Connection& connection, short revents, ClientTime now);
// Reads what has arrived, at most 8 receives of 16384 bytes.
void read_connection(Connection& connection, short revents);
// Sends what is waiting; a peer that takes nothing for 15 s loses the connection.
void flush_connection(Connection& connection, ClientTime now);
// The smoothed round-trip time of a connected socket in milliseconds, when the system knows it.
std::optional<double> round_trip_ms(const Connection& connection);

}  // namespace halvard::adhoc::net
