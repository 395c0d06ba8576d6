#pragma once
// What the guest prints (its standard output and error, and its printf): each line reaches
// the host's standard error whole, "[guest] " before it, so that no host log line lands in
// the middle of a guest line. A partial line waits in its stream's buffer for its newline,
// for 4 KiB of text, or for the flush at the end of the run.

#include <string_view>

namespace halvard {

// stream: 1 for the guest's standard output, 2 for its standard error and printf.
void write_guest_output(int stream, std::string_view bytes);
// Ends each waiting partial line with a line break and writes it. Also runs at exit.
void flush_guest_output();

}  // namespace halvard
