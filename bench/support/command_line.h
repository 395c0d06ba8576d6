#pragma once
// The command line every benchmark shares: -h and --help print its usage, and anything it does
// not take is refused before it measures or writes anything.

namespace bench {

struct Usage {
    const char* synopsis;     // the program's name and its arguments: "bench_x [seconds]"
    const char* description;  // what it measures, a line or two
    int arguments = 0;        // how many plain arguments (not starting with '-') it takes at most
};

// Call first in main. Ends the process with 0 after printing the usage on standard output for
// -h or --help, and with 2 after a sentence on standard error for an option it does not know or
// an argument too many; the words are read in order, so the first of these decides. Returns when
// the command line is the benchmark's to read.
void take_command_line(int argc, char** argv, const Usage& usage);

// The whole positive number given as plain argument `index` (1 the first), or `fallback` when
// there is none. Ends the process with 2 after a sentence for anything else ("abc", "0", "5x").
unsigned long long count_argument(int argc, char** argv, int index, unsigned long long fallback);

}  // namespace bench
