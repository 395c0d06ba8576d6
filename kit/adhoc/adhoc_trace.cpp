/*
 * Builds the trace line of an ad hoc HLE call and then ends that call with its result.
 * trace_adhoc_call joins name, arguments, result, note and return address, and log_adhoc_trace
 * adds thread and time before the line goes to the client's log. A handler that uses it should do
 * so once on each path, as its last step, because it also finishes the call.
 */
#include "kit/adhoc/adhoc_trace.h"

#include <cstdio>

#include "kit/adhoc/client.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

std::string hex_word(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::string format_adhoc_args(const corvane::AllegrexContext& cpu, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count && i < 8; ++i) {
        if (i != 0)
            text += ", ";
        // Arguments 0 to 3 come from a0 to a3 and 4 to 7 from t0 to t3, so i = 5 reads t1.
        text += hex_word(cpu.gpr[i < 4 ? corvane::reg::a0 + i : corvane::reg::t0 + (i - 4)]);
    }
    return text;
}

void log_adhoc_trace(const std::string& text) {
    if (!adhoc::Client::tracing())
        return;
    Kernel& k = kernel();
    const Thread* thread = k.find_thread(k.current_thread);
    const std::string thread_name = thread != nullptr ? thread->name : "interrupt";
    adhoc::Client::log("[adhoc] " + text + " thread=" + thread_name + " t=" + std::to_string(k.now_us / 1000) + "ms",
                       true);
}

void trace_adhoc_call(corvane::AllegrexContext& cpu, const char* name, unsigned argument_count, uint32_t result,
                      const std::string& note) {
    if (adhoc::Client::tracing()) {
        std::string text = std::string(name) + "(" + format_adhoc_args(cpu, argument_count) + ") = " + hex_word(result);
        if (!note.empty())
            text += " " + note;
        text += " ra=" + hex_word(cpu.gpr[corvane::reg::ra]);
        log_adhoc_trace(text);
    }
    // Outside the tracing test, since the guest needs its result whether or not a line is written.
    kernel().finish(cpu, result);
}

}  // namespace halvard
