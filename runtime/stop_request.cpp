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
    // No SA_RESTART: a first signal must end a blocking open or read (a FIFO with no writer)
    // with EINTR, so the run reaches its stop instead of waiting for a second signal.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace corvane
