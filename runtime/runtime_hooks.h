#pragma once
// Process-wide hooks of the runtime: plain function pointers, all null at start,
// set by their setters and never reset by the runtime. Main thread only.

#include <cstddef>
#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

class Runtime;

// True when code was registered for pc (the dispatch loop then looks it up again).
using MissingFunctionHook = bool (*)(Runtime&, AllegrexContext&, uint32_t pc);
// True when the hook took the report (ctx.pc becomes pc, the run goes on).
using UnsupportedHook = bool (*)(Runtime&, AllegrexContext&, uint32_t pc, uint32_t word);
using StarvationHook = void (*)(Runtime&, AllegrexContext&);
using HeartbeatHook = void (*)(uint64_t dispatches, uint32_t pc);
using DispatchHook = void (*)(Runtime&, AllegrexContext&, uint32_t pc, int32_t thread_uid);
using ChainedCallHook = void (*)(Runtime&, AllegrexContext&, uint32_t target_pc,
                                 uint32_t chain_depth);
using PostImportHook = void (*)(Runtime&, AllegrexContext&);

void set_runtime_missing_function_hook(MissingFunctionHook fn);
void set_runtime_unsupported_hook(UnsupportedHook fn);
// Stores fn only for a non-zero interval; the interval becomes the corpus
// process's starvation budget while a hook is stored, else the budget is 0.
void set_runtime_starvation_hook(StarvationHook fn, uint64_t interval);
// Stores fn only for a non-zero interval.
void set_runtime_heartbeat_hook(HeartbeatHook fn, uint64_t interval);
void set_runtime_pre_dispatch_hook(DispatchHook fn);
void set_runtime_post_dispatch_hook(DispatchHook fn);
// A non-null hook turns on slow chaining for good.
void set_runtime_pre_chained_call_hook(ChainedCallHook fn);
void set_runtime_post_chained_call_hook(ChainedCallHook fn);
void set_runtime_post_import_hook(PostImportHook fn);

struct RuntimeHooks {
    MissingFunctionHook missing_function = nullptr;
    UnsupportedHook unsupported = nullptr;
    StarvationHook starvation = nullptr;
    uint64_t starvation_interval = 0;
    HeartbeatHook heartbeat = nullptr;
    uint64_t heartbeat_interval = 0;
    DispatchHook pre_dispatch = nullptr;
    DispatchHook post_dispatch = nullptr;
    ChainedCallHook pre_chained_call = nullptr;
    ChainedCallHook post_chained_call = nullptr;
    PostImportHook post_import = nullptr;
};
// The stored hooks, read by the dispatch loop, chaining and the import paths.
const RuntimeHooks& runtime_hooks();

// The interpreter fallback as the dispatch loop reaches it. The interpreter
// plugs itself in with set_interpreter_services; until then (or with a member
// left null) the dispatch loop finds no interpreter: the fallback answers false,
// the end-of-run statistics print nothing, and host entry 10 reports the word as
// an unsupported instruction.
struct InterpreterServices {
    // corvane::interpreter_fallback_enabled
    bool (*enabled)() = nullptr;
    // corvane::interpret_allegrex: runs from ctx.pc; budget 0 is the configured
    // budget; result 3 means the start PC was not mapped (a failure).
    uint32_t (*interpret)(Runtime&, AllegrexContext&, uint64_t budget) = nullptr;
    // corvane::report_interpreter_stats, called with 20 at the end of a run.
    void (*report_stats)(size_t top) = nullptr;
    // corvane::execute_extra_instruction, reached through host entry 10.
    void (*execute_extra)(Runtime&, AllegrexContext&, uint32_t pc, uint32_t word) = nullptr;
};
void set_interpreter_services(const InterpreterServices& services);
const InterpreterServices& interpreter_services();

// Counted PCs (CORVANE_COUNT_PC): at most 8 guest PCs with hit counts, filled once per process.
struct CountedPcs {
    static constexpr unsigned kMax = 8;
    uint32_t pc[kMax] = {};
    uint64_t hits[kMax] = {};
    unsigned count = 0;
    bool parsed = false;
};
CountedPcs& counted_pcs();
// Parses CORVANE_COUNT_PC once per process; a non-empty list turns on slow chaining.
void load_counted_pcs();
// Adds a hit to the first entry equal to pc.
inline void count_pc_hit(uint32_t pc) {
    CountedPcs& list = counted_pcs();
    for (unsigned i = 0; i < list.count; ++i) {
        if (list.pc[i] == pc) {
            ++list.hits[i];
            return;
        }
    }
}
// "[count-pc] pc=... hits=..." per counted PC, on standard error.
void report_counted_pcs();

}  // namespace corvane
