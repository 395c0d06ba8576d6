/*
 * Answers the kernel's switches and writes its trace lines to standard error. Environment switches
 * are kept in function-local statics, so a change after the first call has no effect, whereas
 * unthrottled asks the current settings on each call.
 */
#include "kit/kernel/kernel_switches.h"

#include <cstdio>
#include <cstdlib>

#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::kernel_switches {

bool trace_kernel() {
    static const bool on = env_set("TRACE_KERNEL");
    return on;
}

bool no_busy_clock() {
    static const bool on = env_set("NO_BUSY_CLOCK");
    return on;
}

bool no_render() {
    static const bool on = env_set("NO_RENDER");
    return on;
}

uint64_t starvation_interval() {
    static const uint64_t interval = [] {
        // Under C notation "0x10" gives 16 and "010" gives 8.
        const char* text = env("STARVATION_INTERVAL");
        // C notation: decimal, 0x hexadecimal or leading-zero octal; no number reads as 0.
        return text == nullptr ? uint64_t{20000} : uint64_t{std::strtoull(text, nullptr, 0)};
    }();
    return interval;
}

bool unthrottled() {
    return settings::current().unthrottled;
}

void trace_line(const std::string& text) {
    std::fprintf(stderr, "[kernel] %s\n", text.c_str());
}

}  // namespace halvard::kernel_switches
