// The interpreter's configuration from the environment, its statistics and
// their report, and its plug into the runtime's interpreter services.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/error.h"
#include "runtime/extra_instructions.h"
#include "runtime/interpreter_state.h"
#include "runtime/runtime_hooks.h"

namespace corvane {

namespace {

// A C base-0 number at text: the value and where it ended; no sign, no leading space.
struct Parsed {
    // Tells a number that reads as 0 from text that holds no number, so callers test this and not
    // value.
    bool digits = false;
    uint64_t value = 0;
    // Points into the caller's text, so it is valid only as long as that text is; null when the
    // text was null.
    const char* end = nullptr;
};
Parsed parse_number(const char* text) {
    Parsed parsed;
    parsed.end = text;
    // strtoull alone would skip leading space and accept a sign, so the first character must be a
    // digit. The null test lets callers pass the lookup of an unset variable straight in.
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return parsed;
    char* end = nullptr;
    // A number too large for 64 bits comes back as the largest value, not as a failure.
    parsed.value = std::strtoull(text, &end, 0);
    parsed.digits = end != text;
    parsed.end = end;
    return parsed;
}

}  // namespace

InterpreterConfig interpreter_config_from(const std::function<const char*(const char*)>& lookup) {
    InterpreterConfig config;
    // Being set is what counts, not the value: CORVANE_NO_INTERPRETER=0 also turns the interpreter
    // off.
    config.enabled = lookup("CORVANE_NO_INTERPRETER") == nullptr;
    config.verbose = lookup("CORVANE_INTERPRETER_VERBOSE") != nullptr;

    // The whole text must be one nonzero number: "5000x" and "0" both keep the default. digits is
    // tested first because end is null for an unset variable.
    if (const Parsed budget = parse_number(lookup("CORVANE_INTERPRETER_BUDGET"));
        budget.digits && *budget.end == '\0' && budget.value != 0)
        config.budget = budget.value;

    if (const char* text = lookup("CORVANE_INTERPRETER_WATCH")) {
        const char* p = text;
        while (*p != '\0') {
            const Parsed number = parse_number(p);
            // The list stops at the first thing that is not a number and keeps what came before
            // it: "0x10,zz,0x20" watches 0x10 alone.
            if (!number.digits) break;
            config.watch.push_back(static_cast<uint32_t>(number.value));
            p = number.end;
            while (*p == ' ' || *p == ',') ++p;
        }
        // unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(config.watch.begin(), config.watch.end());
        config.watch.erase(std::unique(config.watch.begin(), config.watch.end()), config.watch.end());
    }

    // Unlike the budget, 0 is accepted, since it means no limit, and text after the number is
    // ignored.
    if (const Parsed limit = parse_number(lookup("CORVANE_INTERPRETER_WATCH_LIMIT")); limit.digits)
        config.watch_limit = limit.value;
    // The cap is applied in 64 bits before the narrowing; the other way round, 0x100000000 would
    // become 0 instead of 64.
    if (const Parsed words = parse_number(lookup("CORVANE_INTERPRETER_WATCH_WORDS")); words.digits)
        config.watch_words = static_cast<uint32_t>(std::min<uint64_t>(words.value, 64));
    return config;
}

InterpreterState& interpreter_state() {
    static InterpreterState state;
    if (!state.loaded) [[unlikely]] {
        state.config = interpreter_config_from([](const char* name) { return std::getenv(name); });
        state.profile.max_load_factor(1.0f);
        state.watch_visits.max_load_factor(1.0f);
        state.loaded = true;
    }
    return state;
}

bool interpreter_fallback_enabled() { return interpreter_state().config.enabled; }

// Going through interpreter_state() loads the environment first, so a later first use cannot
// overwrite this setting.
void set_interpreter_fallback_enabled(bool enabled) { interpreter_state().config.enabled = enabled; }

uint64_t interpreter_instruction_budget() { return interpreter_state().config.budget; }

InterpreterStats interpreter_stats() {
    const InterpreterState& state = interpreter_state();
    return {state.instructions, state.entries, state.profile.size()};
}

std::vector<InterpreterEntry> interpreter_entry_profile() {
    const InterpreterState& state = interpreter_state();
    std::vector<InterpreterEntry> entries;
    entries.reserve(state.profile.size());
    for (const auto& [pc, count] : state.profile) entries.push_back({pc, count});
    std::sort(entries.begin(), entries.end(), [](const InterpreterEntry& a, const InterpreterEntry& b) {
        // Ties go to the lower PC, so the order does not depend on the hash map's.
        return a.instructions != b.instructions ? a.instructions > b.instructions : a.pc < b.pc;
    });
    return entries;
}

void reset_interpreter_stats() {
    InterpreterState& state = interpreter_state();
    state.instructions = 0;
    state.entries = 0;
    state.announced = 0;
    state.profile.clear();
}

void report_interpreter_stats(size_t top) {
    const InterpreterState& state = interpreter_state();
    if (state.instructions == 0) return;
    std::string text = "[interpreter] instructions=" + std::to_string(state.instructions) +
                       " entries=" + std::to_string(state.entries) +
                       " unique_addresses=" + std::to_string(state.profile.size()) + "\n";
    const std::vector<InterpreterEntry> entries = interpreter_entry_profile();
    // A top beyond the list's length is cut to it, and a top of 0 leaves just the summary line.
    for (size_t i = 0; i < std::min(top, entries.size()); ++i)
        text += "[interpreter] " + hex32(entries[i].pc) + " instructions=" +
                std::to_string(entries[i].instructions) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void install_interpreter_services() {
    InterpreterServices services;
    // Passed as a function rather than a value, so a later set_interpreter_fallback_enabled shows
    // through it.
    services.enabled = &interpreter_fallback_enabled;
    services.interpret = &interpret_allegrex;
    services.report_stats = &report_interpreter_stats;
    services.execute_extra = &execute_extra_instruction;
    set_interpreter_services(services);
}

}  // namespace corvane
