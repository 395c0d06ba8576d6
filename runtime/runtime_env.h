#pragma once
// The runtime's CORVANE_ switches and the one number form they share.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// An unsigned number as C's strtoull with base 0 reads it (0x hex, leading 0
// octal, else decimal), valid only when the text is not empty, every character
// is consumed and the value fits 64 bits. Signs and blanks are refused.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// Presence of an environment variable, whatever its value (also empty).
bool env_present(const char* name);

// The dispatch limit from a value of CORVANE_MAX_DISPATCHES: 4,000,000,000 for
// null or empty; throws Error "Invalid CORVANE_MAX_DISPATCHES value: " + value
// when the value does not parse whole, overflows or is 0.
uint64_t parse_max_dispatches(const char* value);
// The same, read from the environment (the start-up's call).
uint64_t max_dispatches_from_environment();

// 48, or CORVANE_CHAIN_DEPTH when it parses whole to at most 4096; 0 with CORVANE_NO_CHAIN.
uint32_t chain_depth_limit_from_environment();

// What the runtime's constructor reads, once per construction.
struct RuntimeSwitches {
    bool hle_histogram = false;    // CORVANE_HLE_HISTOGRAM
    bool count_dispatches = false; // CORVANE_REPORT_DISPATCH_COUNT, _PROFILE_DISPATCH or _COUNT_PC
    uint32_t chain_depth_limit = 48;
};
RuntimeSwitches read_runtime_switches();

// What each run reads at its start to choose its loop.
struct DispatchSwitches {
    bool trace_pc_parsed = false;         // CORVANE_TRACE_PC
    uint32_t trace_pc = 0;
    bool profile_dispatch = false;        // CORVANE_PROFILE_DISPATCH
    uint64_t profile_start = 0;           // CORVANE_PROFILE_DISPATCH_START
    uint64_t profile_count = 0;           // CORVANE_PROFILE_DISPATCH_COUNT
    bool trace = false;                   // CORVANE_TRACE
    bool trace_on_error = false;          // CORVANE_TRACE_ON_ERROR
    bool probes = false;                  // any guest probe switch of the diagnostic loop
    bool strict_pc_progress = false;      // CORVANE_STRICT_PC_PROGRESS
    bool report_dispatch_count = false;   // CORVANE_REPORT_DISPATCH_COUNT
    uint64_t progress_every = 0;          // CORVANE_PROGRESS_EVERY
};
DispatchSwitches read_dispatch_switches();

}  // namespace corvane
