#pragma once
// The interpreter fallback: runs guest code that has no translated function,
// one decoded instruction at a time, until a PC with a translated function, the
// per-call budget, or a failure. Process-wide configuration (read once from the
// environment), statistics and an entry profile of the PCs where it began.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/allegrex_context.h"
#include "runtime/decoder.h"

namespace corvane {

class Runtime;

// Results of interpret_allegrex.
inline constexpr uint32_t kInterpretHandedBack = 0;   // ctx.pc: where execution continues
inline constexpr uint32_t kInterpretBudgetSpent = 1;  // ctx.pc: the next instruction
inline constexpr uint32_t kInterpretStopped = 2;      // the runtime has stopped
inline constexpr uint32_t kInterpretUnmappedStart = 3;  // nothing done, nothing counted

inline constexpr uint64_t kDefaultInterpreterBudget = 1024;

struct InterpreterStats {
    uint64_t instructions = 0;
    uint64_t entries = 0;
    uint64_t unique_addresses = 0;
};

struct InterpreterEntry {
    uint32_t pc = 0;
    uint64_t instructions = 0;
};

// The configuration switches: CORVANE_NO_INTERPRETER, CORVANE_INTERPRETER_VERBOSE,
// CORVANE_INTERPRETER_BUDGET, CORVANE_INTERPRETER_WATCH, CORVANE_INTERPRETER_WATCH_LIMIT,
// CORVANE_INTERPRETER_WATCH_WORDS. Read by the first call of any function below.
bool interpreter_fallback_enabled();
void set_interpreter_fallback_enabled(bool enabled);
uint64_t interpreter_instruction_budget();

InterpreterStats interpreter_stats();
// Most instructions first, equal counts by PC ascending.
std::vector<InterpreterEntry> interpreter_entry_profile();
// Counters and the entry profile; the configuration and watch counts stay.
void reset_interpreter_stats();
// "[interpreter] ..." lines on standard error; nothing when no instruction ran.
void report_interpreter_stats(size_t top);

// Runs from ctx.pc; budget 0 means the configured budget.
uint32_t interpret_allegrex(Runtime& runtime, AllegrexContext& ctx, uint64_t budget);

// One non-branch instruction at pc; false when a failure was reported to the runtime.
bool execute_interpreted_instruction(Runtime& runtime, AllegrexContext& ctx,
                                     const DecodedInstruction& insn, uint32_t pc);

// Plugs the functions above into the runtime's interpreter services, through
// which the dispatch loop and host entry 10 reach them.
void install_interpreter_services();

}  // namespace corvane
