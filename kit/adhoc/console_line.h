#pragma once
// The ad hoc console: every line the ad hoc components print, and the server mode's own
// lines, go out through one writer thread, whole and in the order printed, straight to the
// standard output or standard error descriptor (never through the C library's streams, whose
// locks the exit needs). No thread waits on the console without a limit: a console whose
// reader stalls or goes away costs lines, never a stop or an exit.

#include <chrono>
#include <string_view>

namespace halvard::adhoc {

enum class ConsoleStream { output, error };

// Prints `line` and a line feed on `stream`. A thread that called print_without_waiting only
// queues it. Any other thread waits until it is written, but not on a console that has taken
// nothing for a while, and a second at most: a line not written by then still goes out, in
// its turn, when the console takes it.
void print_console_line(std::string_view line, ConsoleStream stream = ConsoleStream::error);

// From now on the lines this thread prints go to a bounded queue that the writer drains: a
// console whose reader stalls or goes away never stops this thread. Lines beyond the queue's
// bound are dropped, counted and said in one line: before the next line queued, or after the
// last when no other follows. The server thread, the client's network thread and discovery's
// thread call this when they start.
void print_without_waiting();

// Waits, at most `limit`, until every queued line and the notice of any dropped ones are
// written; true when they were.
bool flush_console(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Waits as flush_console does; when the time is nearly up, gives up on the lines still
// waiting (a line half written among them), counts them among the dropped ones and lets the
// writer say so when the console takes it, within what is left of `limit`. True when nothing
// was given up. The process's exit does this with a second.
bool finish_console(std::chrono::milliseconds limit);

}  // namespace halvard::adhoc
