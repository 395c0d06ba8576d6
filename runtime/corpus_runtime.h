#pragma once
// What translated code receives from the runtime: the host API table, the
// process record, the fast memory view and the chaining and accounting fields it
// reads and writes directly. Field order and widths, and the order of the 16
// host entries, are a binary interface (version 1) shared with corpus libraries
// built apart from the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "runtime/dispatch_attention.h"

#include "runtime/allegrex_context.h"
#include "runtime/guest_memory.h"

namespace corvane {

struct CorpusRuntime;
struct AotFastView;

// Every registered function: runs guest code from ctx.pc, leaves ctx.pc where execution continues.
using TranslatedFunction = void (*)(CorpusRuntime&, AllegrexContext&);
// A code unit's entry: block 0 means "find the block for ctx.pc".
using UnitEntry = void (*)(CorpusRuntime&, AllegrexContext&, uint16_t block, AotFastView&);

// Copied by every unit thunk; filled once by the runtime's constructor.
struct AotFastView {
    GuestMemory* memory;
    const GuestMemory::AotSlowPaths* slow_paths;
    uint8_t* ram_base;   // host address of guest 0x08000000
    uint32_t limit8;     // RAM size - 1
    uint32_t limit16;    // RAM size - 2
    uint32_t limit32;    // RAM size - 4
    bool slow_only;      // a write watch is armed: every store takes the slow path
};

// The one process-wide record (g_corpus_process).
struct CorpusProcess {
    uint8_t slow_chaining;       // chained calls must go through the runtime
    uint64_t starvation_budget;  // dispatch work between starvation checks; 0 without a hook
};
extern CorpusProcess g_corpus_process;

struct RuntimeExecutionContextToken {
    int32_t thread_uid;
    uint64_t switch_generation;
};

// The host API table: a version word, then 16 entries in this order.
struct CorpusHostApi {
    uint32_t version;
    bool (*chained_call)(CorpusRuntime&, AllegrexContext&, AotFastView*);
    bool (*chained_unit)(CorpusRuntime&, AllegrexContext&, uint32_t unit, AotFastView*);
    bool (*starvation_check)(CorpusRuntime&, AllegrexContext&);
    void (*unsupported)(CorpusRuntime&, uint32_t pc, uint32_t word, const char* name);
    void (*arithmetic_overflow)(CorpusRuntime&, uint32_t pc, uint32_t word);
    bool (*stopped)(const CorpusRuntime&);
    void (*import)(CorpusRuntime&, uint32_t ordinal, const char* module, uint32_t nid,
                   AllegrexContext&);
    RuntimeExecutionContextToken (*capture_token)();
    bool (*token_matches)(RuntimeExecutionContextToken);
    void (*extra_instruction)(CorpusRuntime&, AllegrexContext&, uint32_t pc, uint32_t word);
    uint32_t (*load_word_left)(CorpusRuntime&, uint32_t address, uint32_t reg);
    uint32_t (*load_word_right)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*store_word_left)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*store_word_right)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*register_function)(CorpusRuntime&, uint32_t address, TranslatedFunction,
                              const char* name);
    void (*register_unit)(CorpusRuntime&, uint32_t index, uint32_t start, uint32_t size,
                          TranslatedFunction thunk, UnitEntry entry);
};

inline constexpr uint32_t kCorpusAbiVersion = 1;
inline constexpr uint32_t kMaxUnits = 512;

struct RuntimeCorpusHost {
    static const CorpusHostApi& table();
};
const CorpusHostApi& corpus_host_api();

// The first part of corvane::Runtime. Every entry taking a CorpusRuntime& is given the runtime.
struct CorpusRuntime {
    const CorpusHostApi* api;
    CorpusProcess* process;
    AotFastView view;
    uint8_t unit_blocked[kMaxUnits];  // 1: the unit's entry may not be used for chaining
    bool units_uniform;               // false once a unit broke the grid: unit table unusable
    bool thread_switched;             // a runtime starvation check saw the guest thread change
    bool count_dispatches;
    uint32_t chain_depth;
    uint32_t chain_depth_limit;
    uint64_t dispatch_work;
    uint64_t chained_calls;
    uint64_t counted_calls;
};

// The ABI, fixed.
static_assert(std::is_standard_layout_v<AotFastView>);
static_assert(offsetof(AotFastView, memory) == 0);
static_assert(offsetof(AotFastView, slow_paths) == 8);
static_assert(offsetof(AotFastView, ram_base) == 16);
static_assert(offsetof(AotFastView, limit8) == 24);
static_assert(offsetof(AotFastView, limit16) == 28);
static_assert(offsetof(AotFastView, limit32) == 32);
static_assert(offsetof(AotFastView, slow_only) == 36);
static_assert(sizeof(AotFastView) == 40);

static_assert(offsetof(CorpusProcess, slow_chaining) == 0);
static_assert(offsetof(CorpusProcess, starvation_budget) == 8);

static_assert(offsetof(RuntimeExecutionContextToken, thread_uid) == 0);
static_assert(offsetof(RuntimeExecutionContextToken, switch_generation) == 8);

static_assert(std::is_standard_layout_v<CorpusHostApi>);
static_assert(offsetof(CorpusHostApi, version) == 0);
static_assert(offsetof(CorpusHostApi, chained_call) == 8 + 0 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, chained_unit) == 8 + 1 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, starvation_check) == 8 + 2 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, unsupported) == 8 + 3 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, arithmetic_overflow) == 8 + 4 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, stopped) == 8 + 5 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, import) == 8 + 6 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, capture_token) == 8 + 7 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, token_matches) == 8 + 8 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, extra_instruction) == 8 + 9 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, load_word_left) == 8 + 10 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, load_word_right) == 8 + 11 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, store_word_left) == 8 + 12 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, store_word_right) == 8 + 13 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, register_function) == 8 + 14 * sizeof(void*));
static_assert(offsetof(CorpusHostApi, register_unit) == 8 + 15 * sizeof(void*));
static_assert(sizeof(CorpusHostApi) == 8 + 16 * sizeof(void*));

static_assert(std::is_standard_layout_v<CorpusRuntime>);
static_assert(offsetof(CorpusRuntime, api) == 0);
static_assert(offsetof(CorpusRuntime, process) == 8);
static_assert(offsetof(CorpusRuntime, view) == 16);
static_assert(offsetof(CorpusRuntime, unit_blocked) == 56);
static_assert(offsetof(CorpusRuntime, units_uniform) == 568);
static_assert(offsetof(CorpusRuntime, thread_switched) == 569);
static_assert(offsetof(CorpusRuntime, count_dispatches) == 570);
static_assert(offsetof(CorpusRuntime, chain_depth) == 572);
static_assert(offsetof(CorpusRuntime, chain_depth_limit) == 576);
static_assert(offsetof(CorpusRuntime, dispatch_work) == 584);
static_assert(offsetof(CorpusRuntime, chained_calls) == 592);
static_assert(offsetof(CorpusRuntime, counted_calls) == 600);
static_assert(sizeof(CorpusRuntime) == 608);
static_assert(sizeof(bool) == 1);

// Process-wide guest-thread identity; the kernel reports every switch.
// The globals are plain data for the dispatch loop's hot path; others use the functions.
extern uint64_t g_runtime_thread_switch_generation_fast;
extern int32_t g_runtime_thread_uid;      // -1 before the kernel reports a thread
void set_runtime_thread_identity(int32_t uid, const std::string& name);
int32_t runtime_thread_uid();
const char* runtime_thread_name();
uint32_t runtime_dispatch_pc();
void set_runtime_dispatch_pc(uint32_t pc);
RuntimeExecutionContextToken capture_runtime_execution_context();
bool runtime_execution_context_matches(RuntimeExecutionContextToken token);
uint64_t runtime_thread_switch_generation();
bool runtime_thread_switch_generation_matches(uint64_t generation);

}  // namespace corvane
