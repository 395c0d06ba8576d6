#include "app/adhoc_server_mode.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "kit/settings/game_profile.h"

namespace skelda_app {
namespace {

constexpr unsigned long default_port = 27312;
constexpr unsigned long lowest_port = 1024;
constexpr unsigned long highest_port = 65534;  // the relay takes the port above

std::atomic<bool> stop_requested{false};

}  // namespace

void on_stop_signal(int) { stop_requested.store(true, std::memory_order_release); }

int run_adhoc_server(int argc, char** argv) {
    unsigned long port = default_port;
    if (argc > 2) {
        // As strtoul reads it: text after the digits is ignored, no number reads as 0.
        port = std::strtoul(argv[2], nullptr, 10);
        if (port < lowest_port || port > highest_port) {
            std::cerr << halvard::game().app_name << ": --adhoc-server takes a port from 1024 to 65534\n";
            return 2;
        }
    }
    // The matchmaking and relay server is not part of this build yet.
    std::cerr << "Cannot start the ad hoc server: this build has no ad hoc server (port " << port
              << " was not opened)\n";
    return 1;
}

}  // namespace skelda_app
