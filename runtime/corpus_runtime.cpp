/*
 * Connects translated code to the runtime and tracks which guest thread is running. Translated
 * code calls through one constant table, whose entries turn the CorpusRuntime reference back into
 * the full Runtime and forward the call. The identity functions keep a uid, a name and a
 * generation counter in process-wide globals. A token captured before a call can be compared
 * afterwards to learn whether the guest thread changed in between.
 */
#include "runtime/corpus_runtime.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

namespace corvane {

CorpusProcess g_corpus_process{0, 0};
uint64_t g_runtime_thread_switch_generation_fast = 0;
int32_t g_runtime_thread_uid = -1;

namespace {

// A fixed buffer keeps the pointer from runtime_thread_name valid for the whole run, though the
// next identity report overwrites the text.
char g_thread_name[64] = {};

// The unchecked downcast holds only because the base passed in is the first part of a real
// Runtime; a standalone CorpusRuntime here would be undefined behaviour.
Runtime& runtime_of(CorpusRuntime& base) { return static_cast<Runtime&>(base); }
const Runtime& runtime_of(const CorpusRuntime& base) { return static_cast<const Runtime&>(base); }

bool host_chained_call(CorpusRuntime& rt, AllegrexContext& ctx, AotFastView* view) {
    return runtime_of(rt).invoke_chained_call(ctx, view);
}
bool host_chained_unit(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t unit, AotFastView* view) {
    return runtime_of(rt).invoke_chained_unit(ctx, unit, view);
}
bool host_starvation_check(CorpusRuntime& rt, AllegrexContext& ctx) {
    return runtime_of(rt).run_starvation_boundary(ctx);
}
void host_unsupported(CorpusRuntime& rt, uint32_t pc, uint32_t word, const char* name) {
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // one.
    runtime_of(rt).unsupported(pc, word, std::string(name != nullptr ? name : ""));
}
void host_arithmetic_overflow(CorpusRuntime& rt, uint32_t pc, uint32_t word) {
    runtime_of(rt).arithmetic_overflow(pc, word);
}
bool host_stopped(const CorpusRuntime& rt) { return runtime_of(rt).stopped(); }
void host_import(CorpusRuntime& rt, uint32_t ordinal, const char* module, uint32_t nid,
                 AllegrexContext& ctx) {
    runtime_of(rt).invoke_import_cached(ordinal, std::string_view(module != nullptr ? module : ""),
                                        nid, ctx);
}
RuntimeExecutionContextToken host_capture_token() { return capture_runtime_execution_context(); }
bool host_token_matches(RuntimeExecutionContextToken token) {
    return runtime_execution_context_matches(token);
}
void host_extra_instruction(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    Runtime& runtime = runtime_of(rt);
    // The executor is fetched on each call, and without one the word is reported as unsupported.
    if (const auto execute = interpreter_services().execute_extra) {
        execute(runtime, ctx, pc, word);
        return;
    }
    runtime.unsupported(pc, word, "extra instruction without an executor");
}
uint32_t host_load_word_left(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    return runtime_of(rt).memory.aot_load_word_left(address, reg);
}
uint32_t host_load_word_right(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    return runtime_of(rt).memory.aot_load_word_right(address, reg);
}
void host_store_word_left(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    runtime_of(rt).memory.aot_store_word_left(address, reg);
}
void host_store_word_right(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    runtime_of(rt).memory.aot_store_word_right(address, reg);
}
void host_register_function(CorpusRuntime& rt, uint32_t address, TranslatedFunction function,
                            const char* name) {
    runtime_of(rt).register_function(address, function, std::string(name != nullptr ? name : ""));
}
void host_register_unit(CorpusRuntime& rt, uint32_t index, uint32_t start, uint32_t size,
                        TranslatedFunction thunk, UnitEntry entry) {
    runtime_of(rt).register_generated_unit(index, start, size, thunk, entry);
}

// Filled by position, so the order must follow CorpusHostApi. Entries with equal signatures, such
// as the left and right loads, could be swapped without a compile error.
constexpr CorpusHostApi kHostApi{
    kCorpusAbiVersion,   host_chained_call,      host_chained_unit,   host_starvation_check,
    host_unsupported,    host_arithmetic_overflow, host_stopped,      host_import,
    host_capture_token,  host_token_matches,     host_extra_instruction, host_load_word_left,
    host_load_word_right, host_store_word_left,  host_store_word_right, host_register_function,
    host_register_unit,
};

}  // namespace

const CorpusHostApi& RuntimeCorpusHost::table() { return kHostApi; }
const CorpusHostApi& corpus_host_api() { return kHostApi; }

void set_runtime_thread_identity(int32_t uid, const std::string& name) {
    // Only a new uid advances the generation, so renaming the current thread keeps its tokens
    // valid. Going from 5 to 7 and back to 5 adds two.
    if (uid != g_runtime_thread_uid)
        ++g_runtime_thread_switch_generation_fast;
    g_runtime_thread_uid = uid;
    // Clearing first and copying at most 63 bytes keeps the last byte zero, so a longer name is
    // cut but still terminated.
    std::memset(g_thread_name, 0, sizeof g_thread_name);
    std::memcpy(g_thread_name, name.data(), std::min<size_t>(name.size(), sizeof g_thread_name - 1));
}

int32_t runtime_thread_uid() { return g_runtime_thread_uid; }
const char* runtime_thread_name() { return g_thread_name; }
uint32_t runtime_dispatch_pc() { return g_dispatch_line.dispatch_pc; }
void set_runtime_dispatch_pc(uint32_t pc) { g_dispatch_line.dispatch_pc = pc; }

RuntimeExecutionContextToken capture_runtime_execution_context() {
    return {g_runtime_thread_uid, g_runtime_thread_switch_generation_fast};
}

// The uid alone would miss a switch away and back; the generation catches it.
bool runtime_execution_context_matches(RuntimeExecutionContextToken token) {
    return token.thread_uid == g_runtime_thread_uid &&
           token.switch_generation == g_runtime_thread_switch_generation_fast;
}

uint64_t runtime_thread_switch_generation() { return g_runtime_thread_switch_generation_fast; }
bool runtime_thread_switch_generation_matches(uint64_t generation) {
    return generation == g_runtime_thread_switch_generation_fast;
}

}  // namespace corvane
