#pragma once
// "--adhoc-server [port]": only the ad hoc matchmaking and relay server, no game.

namespace skelda_app {

// The handler of SIGINT and SIGTERM in the server mode: sets the stop flag, nothing else.
void on_stop_signal(int signal);

// argv[1] is "--adhoc-server"; argv[2], when present, the port. Answers the exit code.
int run_adhoc_server(int argc, char** argv);

}  // namespace skelda_app
