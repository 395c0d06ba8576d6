// The kit's ad hoc server alone, for tests that need it in a process of its
// own: "adhoc_test_server <port> [console]" prints "ready" once it listens (or
// the reason it cannot, ending with 1) and stops on SIGTERM, ending with 0.
// With "console" its matchmaking lines also go to standard error.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string_view>

#include "kit/adhoc/server.h"

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::string_view(argv[2]) == "console")) {
        std::fprintf(stderr, "usage: adhoc_test_server <port> [console]\n");
        return 2;
    }
    // Blocked before the server thread starts, so only sigwait below takes it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    halvard::adhoc::Server server;
    halvard::adhoc::ServerConfig config;
    config.port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    config.log_to_console = argc == 3;
    if (!server.start(config)) {
        std::printf("failed: %s\n", server.status().error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
}
