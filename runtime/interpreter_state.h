#pragma once
// The interpreter's process-wide configuration and counters (main thread only).

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "runtime/interpreter.h"

namespace corvane {

struct InterpreterConfig {
    bool enabled = true;
    bool verbose = false;
    uint64_t budget = kDefaultInterpreterBudget;
    std::vector<uint32_t> watch;  // sorted, distinct
    uint64_t watch_limit = 40;    // 0: without limit
    uint32_t watch_words = 0;     // at most 64
};

// The configuration as the environment variables given by lookup (name to value,
// null when unset) describe it.
InterpreterConfig interpreter_config_from(const std::function<const char*(const char*)>& lookup);

struct InterpreterState {
    bool loaded = false;
    InterpreterConfig config;
    uint64_t instructions = 0;
    uint64_t entries = 0;
    uint64_t announced = 0;
    std::unordered_map<uint32_t, uint64_t> profile;       // start PC to instructions
    std::unordered_map<uint32_t, uint64_t> watch_visits;  // never cleared
};

// Loads the configuration from the process environment on first use.
InterpreterState& interpreter_state();

inline constexpr size_t kInterpreterProfileLimit = 4096;

}  // namespace corvane
