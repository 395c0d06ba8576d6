/*
 * Puts the guest thread of a blocking ad hoc call to wait in the kernel, with the caller's poll
 * deciding when it ends. The poll is wrapped so that its final value can be counted as a timeout
 * and traced before it is passed on unchanged.
 */
#include "kit/adhoc/adhoc_block.h"

#include <cstdio>
#include <string>

#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

constexpr uint32_t kernel_wait_timeout = 0x800201A8;

// Ten characters and the terminator need 11 of the 12 bytes.
std::string hex_word(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

void block(corvane::AllegrexContext& cpu, const char* name, unsigned argument_count, uint64_t timeout_us,
           AdhocPoll poll) {
    if (adhoc::Client::tracing()) {
        std::string text = std::string(name) + "(" + format_adhoc_args(cpu, argument_count) + ") waits";
        if (timeout_us != 0)
            text += " up to " + std::to_string(timeout_us / 1000) + "ms";
        text += " ra=" + hex_word(cpu.gpr[corvane::reg::ra]);
        log_adhoc_trace(text);
    }
    // The name is copied into the wrapper, which can outlive the caller's pointer.
    auto wrapped = [name = std::string(name), poll = std::move(poll)](bool timed_out) -> std::optional<uint32_t> {
        const std::optional<uint32_t> value = poll(timed_out);
        if (!value)
            return value;
        // Both conditions matter: a poll that succeeds or fails otherwise on its last try is not
        // counted as a timeout.
        if (timed_out && (*value == adhoc_timed_out || *value == kernel_wait_timeout))
            adhoc::Client::get().note_timeout();
        if (adhoc::Client::tracing())
            log_adhoc_trace(name + " ends = " + hex_word(*value) + (timed_out ? " (timed out)" : ""));
        return value;
    };
    kernel().wait_host(cpu, timeout_us != 0 ? std::optional<uint64_t>(timeout_us) : std::nullopt, std::move(wrapped),
                       true);
}

}  // namespace halvard
