#include "runtime/stop_request.h"

#include <csignal>
#include <unistd.h>

namespace corvane {
namespace {

void on_stop_signal(int signal_number) {
    if (stop_request() != nullptr)
        ::_exit(128 + signal_number);
    request_stop(signal_number == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)");
}

}  // namespace

void install_stop_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace corvane
