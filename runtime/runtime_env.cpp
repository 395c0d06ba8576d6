/*
 * Turns the text of environment variables into the settings of the runtime. Every number goes
 * through one strict parser, and its callers differ in what they do with bad text: the dispatch
 * limit throws, the chain depth keeps its default, and the profile and progress numbers fall back
 * to 0. Plain switches test presence alone, so a variable set to 0 or to nothing still turns its
 * switch on. Nothing is cached here: each call reads the environment again.
 */
#include "runtime/runtime_env.h"

#include <cstdlib>
#include <string>

#include "runtime/error.h"

namespace corvane {

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned base = 10;
    size_t pos = 0;
    // The prefix picks the base. A lone "0" takes the octal branch and still gives 0, because its
    // zero is read as a digit; "08" is refused, as 8 is no octal digit.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
        if (pos == text.size())
            return std::nullopt;  // "0x" alone: strtoull reads the 0 and leaves the x
    } else if (text[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= base)
            return std::nullopt;
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. In base 10
        // with value 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

uint64_t parse_max_dispatches(const char* value) {
    // The same number as kDefaultMaxDispatches in runtime.h, written out again: change both
    // together.
    if (value == nullptr || *value == '\0')
        return 4'000'000'000ull;
    const std::optional<uint64_t> parsed = parse_unsigned(value);
    if (!parsed || *parsed == 0)
        throw Error(std::string("Invalid CORVANE_MAX_DISPATCHES value: ") + value);
    return *parsed;
}

uint64_t max_dispatches_from_environment() {
    return parse_max_dispatches(std::getenv("CORVANE_MAX_DISPATCHES"));
}

uint32_t chain_depth_limit_from_environment() {
    uint32_t limit = 48;
    if (const char* depth = std::getenv("CORVANE_CHAIN_DEPTH")) {
        const std::optional<uint64_t> parsed = parse_unsigned(depth);
        if (parsed && *parsed <= 4096)
            limit = static_cast<uint32_t>(*parsed);
    }
    // Tested last, so it wins over any CORVANE_CHAIN_DEPTH.
    if (env_present("CORVANE_NO_CHAIN"))
        limit = 0;
    return limit;
}

RuntimeSwitches read_runtime_switches() {
    RuntimeSwitches switches;
    switches.hle_histogram = env_present("CORVANE_HLE_HISTOGRAM");
    switches.count_dispatches = env_present("CORVANE_REPORT_DISPATCH_COUNT") ||
                                env_present("CORVANE_PROFILE_DISPATCH") ||
                                env_present("CORVANE_COUNT_PC");
    switches.chain_depth_limit = chain_depth_limit_from_environment();
    return switches;
}

namespace {

// Unset, unparsable and a plain "0" all give 0, so callers cannot tell them apart.
uint64_t number_or_zero(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return 0;
    return parse_unsigned(value).value_or(0);
}

}  // namespace

DispatchSwitches read_dispatch_switches() {
    DispatchSwitches s;
    if (const char* trace_pc = std::getenv("CORVANE_TRACE_PC")) {
        if (const std::optional<uint64_t> parsed = parse_unsigned(trace_pc)) {
            // A separate flag, because 0 is itself a value that trace_pc can be given.
            s.trace_pc_parsed = true;
            s.trace_pc = static_cast<uint32_t>(*parsed);
        }
    }
    s.profile_dispatch = env_present("CORVANE_PROFILE_DISPATCH");
    s.profile_start = number_or_zero("CORVANE_PROFILE_DISPATCH_START");
    s.profile_count = number_or_zero("CORVANE_PROFILE_DISPATCH_COUNT");
    s.trace = env_present("CORVANE_TRACE");
    s.trace_on_error = env_present("CORVANE_TRACE_ON_ERROR");
    s.probes = env_present("CORVANE_WORLD_STREAM_DIAG") || env_present("CORVANE_REQUEST_ALLOC_DIAG") ||
               env_present("CORVANE_WORLD_STREAM_STOP_AT_CALLBACK") ||
               env_present("CORVANE_HEAP_DIAG") || env_present("CORVANE_FILE_OBJECT_DIAG") ||
               env_present("CORVANE_FILE_OBJECT_STOP_ON_NULL");
    s.strict_pc_progress = env_present("CORVANE_STRICT_PC_PROGRESS");
    s.report_dispatch_count = env_present("CORVANE_REPORT_DISPATCH_COUNT");
    s.progress_every = number_or_zero("CORVANE_PROGRESS_EVERY");
    return s;
}

}  // namespace corvane
