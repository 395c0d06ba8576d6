#pragma once
// The one way an ad hoc console line is printed, from any thread: the line and its line
// feed in one write, under one lock, so no two lines ever interleave (the queue's writer,
// the threads that print directly and the server mode's own lines all come here).

#include <iostream>
#include <string_view>

namespace halvard::adhoc {

// Writes `line` and a line feed to `stream` in one insertion and flushes it. A failed write
// (a reader gone away) is forgotten under the same lock, so the stream stays usable for a
// later reader and no other line is being written while its state is cleared.
void print_console_line(std::string_view line, std::ostream& stream = std::cerr);

}  // namespace halvard::adhoc
