#pragma once
// The built-in ad hoc matchmaking and relay server: one thread that serves
// every connection of both services with poll over non-blocking sockets. The
// owner's thread only starts, stops and reads the published status.

#include <cstdint>
#include <memory>

#include "kit/adhoc/server_status.h"

namespace halvard::adhoc {

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // (Re)starts the server; true when it listens on both ports. A failure is in status().error.
    bool start(const ServerConfig& config);
    // Stops the thread and drops every connection; nothing when the server does not run.
    void stop();
    bool running() const;
    // The published state, at most about a quarter of a second old while running.
    ServerStatus status() const;
    // Passes the loop has finished since the server was made; tests wait on it after
    // moving their clock.
    uint64_t passes() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvard::adhoc
