#pragma once
// The kit's entry: the command line, the way to a game folder, loading the
// executable into a new runtime, the translated code, the guest OS, the banner,
// the run and its ending. Its result is the process's exit code:
//   0 help, a finished command-line setup, or a run that ended without a stop reason;
//   1 a failure (missing game data, a failed setup, any error of loading or running);
//   2 a wrong command line; 3 no translated code and the interpreter off;
//   4 a run that stopped with a reason, or a stop signal during the setup's screens.

int halvard_main(int argc, char** argv);
