/*
 * Holds the process-wide hook table, the interpreter's entry points and the list of counted PCs.
 * Setters store a pointer and, where the dispatch or chaining code must notice, also update shared
 * state: the starvation budget, the dispatch attention bits or the slow-chaining flag. Writing the
 * tables directly would miss those updates.
 */
#include "runtime/runtime_hooks.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "runtime/corpus_runtime.h"
#include "runtime/dispatch_attention.h"
#include "runtime/error.h"
#include "runtime/runtime_env.h"

namespace corvane {

namespace {

RuntimeHooks g_hooks;
InterpreterServices g_interpreter;
CountedPcs g_counted;

}  // namespace

const RuntimeHooks& runtime_hooks() { return g_hooks; }

void set_runtime_missing_function_hook(MissingFunctionHook fn) { g_hooks.missing_function = fn; }
void set_runtime_unsupported_hook(UnsupportedHook fn) { g_hooks.unsupported = fn; }

void set_runtime_starvation_hook(StarvationHook fn, uint64_t interval) {
    g_hooks.starvation = interval != 0 ? fn : nullptr;
    g_hooks.starvation_interval = interval;
    // Follows the stored hook rather than the argument, so a null fn with a non-zero interval also
    // gives budget 0. The reload is raised on clearing too, since the budget changes either way.
    g_corpus_process.starvation_budget = g_hooks.starvation != nullptr ? interval : 0;
    raise_dispatch_attention(kAttentionReload);
}

void set_runtime_heartbeat_hook(HeartbeatHook fn, uint64_t interval) {
    g_hooks.heartbeat = interval != 0 ? fn : nullptr;
    g_hooks.heartbeat_interval = interval;
}

namespace {

// The lean loop takes its hooked path while either dispatch hook is stored.
void note_dispatch_hooks() {
    // Looks at both hooks, so clearing one keeps the bit raised while the other is stored. Call it
    // after the store, or it judges the old pointer.
    if (g_hooks.pre_dispatch != nullptr || g_hooks.post_dispatch != nullptr)
        raise_dispatch_attention(kAttentionHooks);
    else
        lower_dispatch_attention(kAttentionHooks);
}

}  // namespace

void set_runtime_pre_dispatch_hook(DispatchHook fn) {
    g_hooks.pre_dispatch = fn;
    note_dispatch_hooks();
}
void set_runtime_post_dispatch_hook(DispatchHook fn) {
    g_hooks.post_dispatch = fn;
    note_dispatch_hooks();
}

void set_runtime_pre_chained_call_hook(ChainedCallHook fn) {
    g_hooks.pre_chained_call = fn;
    // Null does not lower the flag: the other chained-call hook and the counted PCs raise the same
    // one and may still need it.
    if (fn != nullptr)
        g_corpus_process.slow_chaining = 1;
}

void set_runtime_post_chained_call_hook(ChainedCallHook fn) {
    g_hooks.post_chained_call = fn;
    if (fn != nullptr)
        g_corpus_process.slow_chaining = 1;
}

void set_runtime_post_import_hook(PostImportHook fn) { g_hooks.post_import = fn; }

void set_interpreter_services(const InterpreterServices& services) { g_interpreter = services; }
const InterpreterServices& interpreter_services() { return g_interpreter; }

CountedPcs& counted_pcs() { return g_counted; }

void load_counted_pcs() {
    if (g_counted.parsed)
        return;
    // Set before the variable is read, so an unset one also counts as loaded.
    g_counted.parsed = true;
    const char* value = std::getenv("CORVANE_COUNT_PC");
    if (value == nullptr)
        return;
    std::string_view rest(value);
    // Pieces that do not parse are skipped without using a slot: "0x10,,zz,16" stores 16 twice.
    // Pieces after the eighth stored PC are ignored.
    while (!rest.empty() && g_counted.count < CountedPcs::kMax) {
        const size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (const std::optional<uint64_t> pc = parse_unsigned(piece)) {
            g_counted.pc[g_counted.count] = static_cast<uint32_t>(*pc);
            g_counted.hits[g_counted.count] = 0;
            ++g_counted.count;
        }
    }
    if (g_counted.count > 0)
        g_corpus_process.slow_chaining = 1;
}

void report_counted_pcs() {
    // A PC listed twice shows all its hits on the first line and 0 on the second.
    for (unsigned i = 0; i < g_counted.count; ++i)
        std::cerr << "[count-pc] pc=" << hex32(g_counted.pc[i]) << " hits=" << g_counted.hits[i]
                  << "\n";
}

}  // namespace corvane
