#include "app/adhoc_server_mode.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "kit/adhoc/client.h"
#include "kit/adhoc/console_line.h"
#include "kit/adhoc/discovery.h"
#include "kit/adhoc/local_addresses.h"
#include "kit/adhoc/server.h"
#include "kit/settings/game_profile.h"

namespace skelda_app {
namespace {

using halvard::adhoc::print_console_line;

constexpr unsigned long lowest_port = 1024;
constexpr unsigned long highest_port = 65534;  // the relay takes the port above

std::atomic<bool> stop_requested{false};

}  // namespace

void on_stop_signal(int) {
    // A second stop signal ends the process at once, whatever the first one's stop waits for.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    stop_requested.store(true, std::memory_order_release);
}

int run_adhoc_server(int argc, char** argv) {
    halvard::adhoc::ServerConfig config;
    config.port = halvard::adhoc::kDefaultServerPort;
    config.log_to_console = true;
    if (argc > 2) {
        // As strtoul reads it: text after the digits is ignored, no number reads as 0.
        const unsigned long port = std::strtoul(argv[2], nullptr, 10);
        if (port < lowest_port || port > highest_port) {
            print_console_line(std::string(halvard::game().app_name) + ": --adhoc-server takes a port from 1024 to 65534");
            return 2;
        }
        config.port = static_cast<uint16_t>(port);
    }

    halvard::adhoc::Server server;
    if (!server.start(config)) {
        print_console_line("Cannot start the ad hoc server: " + server.status().error);
        return 1;
    }
    // Installed before the lines that tell players the server is up, so a stop asked for
    // right after them still ends the server cleanly.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::string name = halvard::adhoc::local_host_name();
    if (name.empty()) name = std::string(halvard::game().title) + " server";

    // The announcement runs on the discovery thread and reads only the server's status.
    const halvard::adhoc::Server* announced = &server;
    halvard::adhoc::Discovery::get().start_announcing(config.port, [announced, name] {
        halvard::adhoc::Announcement announcement;
        announcement.name = name;
        const halvard::adhoc::ServerStatus status = announced->status();
        const char* code = halvard::game().adhoc_product_code;
        announcement.product = !status.players.empty() ? status.players.front().product
                                                       : std::string(code != nullptr ? code : "");
        announcement.players = static_cast<uint32_t>(status.players.size());
        return announcement;
    });

    // On standard output, each line whole beside the server's own lines on standard error.
    using halvard::adhoc::ConsoleStream;
    print_console_line("Ad hoc server on TCP " + std::to_string(config.port) + " and " +
                           std::to_string(config.port + 1) + ", announced on the local network as \"" + name + "\".",
                       ConsoleStream::output);
    print_console_line("Players join with one of:", ConsoleStream::output);
    for (const halvard::adhoc::LocalAddress& address : halvard::adhoc::local_addresses()) {
        std::string line = "  " + address.address;
        if (config.port != halvard::adhoc::kDefaultServerPort) line += ":" + std::to_string(config.port);
        print_console_line(line + "   (" + address.label + ", " + address.interface_name + ")", ConsoleStream::output);
    }
    print_console_line("Ctrl+C stops it.", ConsoleStream::output);

    while (!stop_requested.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The lines of the stop are only queued: the exit waits for the console, a second at most.
    halvard::adhoc::print_without_waiting();
    halvard::adhoc::Discovery::get().shutdown();
    server.stop();
    halvard::adhoc::Client::get().shutdown();
    return 0;
}

}  // namespace skelda_app
