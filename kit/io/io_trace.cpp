/*
 * Reads the trace switch once per process and flushes each text to standard error at once.
 */
#include "kit/io/io_trace.h"

#include <cstdio>

#include "kit/settings/env.h"

namespace halvard {

bool io_trace_on() {
    static const bool on = env_set("TRACE_IO");
    return on;
}

void io_log(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace halvard
