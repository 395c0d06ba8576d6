#include "kit/hle/guest_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace halvard {
namespace {

constexpr size_t line_limit = 4096;

struct Streams {
    std::string pending[2];
};

Streams& streams() {
    static Streams state;
    // Registered once the streams are built, so that the flush at exit runs before they are
    // destroyed: exit handlers and static destructors run in the reverse of that order.
    static const bool flushed_at_exit = std::atexit(flush_guest_output) == 0;
    (void)flushed_at_exit;
    return state;
}

void put_line(std::string_view line) {
    std::string text = "[guest] ";
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void write_guest_output(int stream, std::string_view bytes) {
    std::string& pending = streams().pending[stream == 1 ? 0 : 1];
    while (!bytes.empty()) {
        const size_t newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            pending.append(bytes);
            break;
        }
        pending.append(bytes.substr(0, newline));
        put_line(pending);
        pending.clear();
        bytes.remove_prefix(newline + 1);
    }
    // A guest that never ends its line still shows, a piece at a time.
    while (pending.size() >= line_limit) {
        put_line(std::string_view(pending).substr(0, line_limit));
        pending.erase(0, line_limit);
    }
}

void flush_guest_output() {
    for (std::string& pending : streams().pending) {
        if (pending.empty())
            continue;
        put_line(pending);
        pending.clear();
    }
}

}  // namespace halvard
