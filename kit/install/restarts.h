#pragma once
// Restarting the program when the in-game menu asked for it: into the setup
// ("Close and set up"), or with the same arguments after a save import.
// Both run the program's own executable, never one found along PATH.

namespace halvard::install {

// Process-wide flags, false at start and never reset but by tests; set and read on the main thread.
void request_restart_on_exit();
bool restart_requested_on_exit();
void request_setup_on_exit();
bool setup_requested_on_exit();
// For tests: both flags false again, as at start.
void reset_exit_requests_for_tests();

// Replaces the process with the program and the same arguments; returns only
// when that failed, with 1, after a "Cannot restart " line on standard error.
int restart(char** argv);
// Replaces the process with the program started as argv0 --install, without
// SKELDA_GAME_DIR in its environment; returns only when that failed, with 1.
int restart_for_setup(const char* argv0);

}  // namespace halvard::install
