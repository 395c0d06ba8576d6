#pragma once
// The one recompilation runtime of the process: guest memory, NID registry and
// CPU context, the tables that map guest addresses to translated functions and
// code units, the HLE bindings, the stop state, and the dispatch loop.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/allegrex_context.h"
#include "runtime/corpus_runtime.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime_hooks.h"
#include "runtime/stop_request.h"
#include "runtime/zeroed_pages.h"

namespace corvane {

// An HLE function: reads its arguments from the context (a0-a3, t0-t3) and
// leaves its result through the kernel.
using HleHandler = std::function<void(Runtime&, AllegrexContext&)>;
// A host function that may stand in for a guest function at an address.
using NativeFunction = void (*)(Runtime&, AllegrexContext&);

// The dispatch limit when CORVANE_MAX_DISPATCHES is unset or empty.
inline constexpr uint64_t kDefaultMaxDispatches = 4'000'000'000ull;
// Translated import stubs pass ordinals below this; a larger one is a corpus fault.
inline constexpr uint32_t kMaxImportOrdinal = 1u << 20;

struct DispatchSwitches;

class Runtime : public CorpusRuntime {
public:
    struct FunctionEntry {
        TranslatedFunction function;
        std::string name;
    };

    // ram_size: 32 or 64 MiB (else GuestMemory's error). Reads the runtime's
    // construction-time switches: CORVANE_HLE_HISTOGRAM, the dispatch counting
    // switches, CORVANE_CHAIN_DEPTH and CORVANE_NO_CHAIN.
    explicit Runtime(uint32_t ram_size);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    AllegrexContext& cpu() { return cpu_context; }
    const AllegrexContext& cpu() const { return cpu_context; }
    NidRegistry& nids() { return nid_registry; }
    const NidRegistry& nids() const { return nid_registry; }

    // --- Function and unit tables ---
    // Host entry 15. A later registration at the same address wins. Names that
    // do not begin "recomp_unit_" are no chain targets and take a covering unit
    // off the fast paths.
    void register_function(uint32_t address, TranslatedFunction function, std::string name);
    // Host entry 16.
    void register_generated_unit(uint32_t index, uint32_t start, uint32_t size,
                                 TranslatedFunction thunk, UnitEntry entry);
    // Removes every function registered at an address in [start, end).
    void unregister_functions(uint32_t start, uint32_t end);
    TranslatedFunction lookup_function(uint32_t address) const;
    bool has_function(uint32_t address) const { return lookup_function(address) != nullptr; }
    // Rises with every registration or removal of translated code in any runtime, and with
    // every new runtime, so that a cache of has_function answers knows when to ask again.
    static uint64_t function_generation() { return function_generation_; }
    // Exact address only (segment bits included).
    const FunctionEntry* lookup_entry(uint32_t address) const;
    TranslatedFunction lookup_generated_unit(uint32_t address) const;
    size_t function_count() const { return functions.size(); }
    // The name registered for address, or "unknown".
    const std::string& function_name(uint32_t address) const;

    // Guest paths such as disc0:/PSP_GAME/x below the game root; ".." is refused.
    void set_game_root(const std::filesystem::path& path);
    const std::filesystem::path& game_root() const { return game_root_; }
    std::filesystem::path translate_path(const std::string& guest_path) const;

    // --- Chaining and starvation accounting ---
    bool account_dispatch_work(AllegrexContext& ctx, bool may_check);
    bool run_starvation_boundary(AllegrexContext& ctx);
    bool invoke_chained_call(AllegrexContext& ctx, AotFastView* view);
    bool invoke_chained_unit(AllegrexContext& ctx, uint32_t unit, AotFastView* view);
    // Runs one translated function outside the dispatch loop; false when none is registered.
    bool invoke_isolated_aot(uint32_t address, AllegrexContext& ctx);

    // --- HLE imports ---
    static std::string hle_key(std::string_view module, uint32_t nid);
    void register_hle(std::string module, uint32_t nid, HleHandler handler);
    // The runtime's own stub at address, for an import without a translated stub.
    bool register_import_stub(uint32_t address, std::string module, uint32_t nid);
    // Host entry 7: the handler cached under ordinal, checked against (module, nid).
    void invoke_import_cached(uint32_t ordinal, std::string_view module, uint32_t nid,
                              AllegrexContext& ctx);
    void invoke_import(std::string_view module, uint32_t nid, AllegrexContext& ctx);
    std::vector<std::pair<std::string, uint64_t>> hle_histogram() const;
    void report_hle_histogram(uint64_t top) const;
    // The handler bound to (module, nid), or null.
    const HleHandler* find_hle(std::string_view module, uint32_t nid) const;
    size_t import_cache_size() const { return import_cache.size(); }
    void register_native_fast_path(uint32_t address, NativeFunction function);
    void invoke_native_fast_path(uint32_t address, AllegrexContext& ctx);

    // --- Dispatch loop and stop state ---
    // Runs from entry_pc until stopped or max_dispatches dispatches were made.
    void run(uint32_t entry_pc, uint64_t max_dispatches);
    // The last stop wins.
    void stop(std::string reason);
    // Also true while a stop request (stop_request.h) is pending; run() turns it into the reason.
    bool stopped() const { return stopped_ || stop_request() != nullptr; }
    const std::string& stop_reason() const { return stop_reason_; }
    void unsupported(uint32_t pc, uint32_t word, const std::string& name);
    void arithmetic_overflow(uint32_t pc, uint32_t word);
    bool run_interpreter_fallback(AllegrexContext& ctx);

    // Fields (after the CorpusRuntime part), in order.
    GuestMemory memory;
    NidRegistry nid_registry;
    AllegrexContext cpu_context;

private:
    struct HleBinding {
        std::string module;
        uint32_t nid;
        HleHandler handler;
    };
    enum class LoopKind { lean, diagnostic, profile_window };

    HleBinding* find_binding(std::string_view module, uint32_t nid) const;
    void stop_missing_import(std::string_view module, uint32_t nid);
    void call_import(HleBinding& binding, AllegrexContext& ctx);
    void count_hle_call(std::string_view module, uint32_t nid);
    void take_unit_off_fast_paths(uint32_t masked_address);
    void run_lean_loop(uint64_t max_dispatches, const DispatchSwitches& switches);
    void run_diagnostic_loop(uint64_t max_dispatches, const DispatchSwitches& switches);  // diagnostic_dispatch.cpp
    void run_profile_window_loop(uint64_t max_dispatches, const DispatchSwitches& switches);  // dispatch_profile.cpp
    void run_single_dispatch(const DispatchSwitches& switches);
    // The lean loop's rare steps, kept out of its fast path.
    TranslatedFunction find_function_or_ask(uint32_t pc);
    void dispatch_with_hooks(TranslatedFunction fn, uint32_t pc, bool count_pcs);
    void check_starvation(AllegrexContext& ctx, uint64_t budget);
    template <bool kBudget, uint32_t kShift>
    uint64_t run_fast_dispatches(uint64_t done, uint64_t limit, uint32_t base, uint32_t shift,
                                 uint64_t budget);
    bool chain_into(AllegrexContext& ctx, uint32_t target, TranslatedFunction function,
                    UnitEntry entry, AotFastView* view);
    [[noreturn]] void rethrow_extended(const Error& error, uint32_t pc, const AllegrexContext& ctx);

    std::unordered_map<uint32_t, FunctionEntry> functions;
    // By guest word from word_base, 2 MiB for each MiB of guest code: zeroed pages, so only
    // the pages of registered words are ever touched.
    using WordTable = std::vector<TranslatedFunction, ZeroedPageAllocator<TranslatedFunction>>;
    WordTable word_functions;
    WordTable chain_targets;
    std::array<TranslatedFunction, kMaxUnits> unit_thunks{};
    std::array<UnitEntry, kMaxUnits> unit_entries{};
    uint32_t unit_base = 0;
    uint32_t unit_stride = 0;
    uint32_t word_base = 0;
    // Nodes of unordered maps never move, which keeps cached binding pointers valid.
    std::unordered_map<std::string, std::unordered_map<uint32_t, HleBinding>> hle_handlers;
    std::unordered_map<uint32_t, NativeFunction> native_fast_paths;
    std::vector<HleBinding*> import_cache;  // by import ordinal
    std::filesystem::path game_root_;
    bool stopped_ = false;
    static inline uint64_t function_generation_ = 0;
    std::string stop_reason_;
    bool hle_histogram_enabled = false;
    std::unordered_map<std::string, uint64_t> hle_calls;
};

// Appends the 32 general registers, eight a row, and the staleness note.
void dump_guest_registers(std::ostream& out, const AllegrexContext& ctx);

// The runtime's own import stub: calls the import bound to its address.
void import_stub_trampoline(CorpusRuntime& runtime, AllegrexContext& ctx);

}  // namespace corvane
