/*
 * Sets up the runtime and runs translated guest functions called from other translated code, while
 * counting work for a starvation hook. The invoke_chained functions find the callee for ctx.pc and
 * pass it to chain_into(), which wraps the call in hooks, depth tracking and accounting. Work
 * gathers in dispatch_work until it reaches the budget, when the hook may switch guest threads. A
 * false result tells the caller not to carry on as if the callee had simply returned.
 */
#include "runtime/runtime.h"

#include <utility>

#include "runtime/runtime_env.h"

namespace corvane {

namespace {

CorpusRuntime corpus_base() {
    CorpusRuntime base{};
    base.api = &RuntimeCorpusHost::table();
    base.process = &g_corpus_process;
    base.units_uniform = true;
    return base;
}

// Restores the chain depth however the callee leaves.
struct ChainDepthGuard {
    // Holds a reference, so the runtime's own counter is changed and must outlive the guard.
    uint32_t& depth;
    explicit ChainDepthGuard(uint32_t& d) : depth(d) { ++depth; }
    ~ChainDepthGuard() { --depth; }
    ChainDepthGuard(const ChainDepthGuard&) = delete;
    ChainDepthGuard& operator=(const ChainDepthGuard&) = delete;
};

}  // namespace

Runtime::Runtime(uint32_t ram_size)
    : CorpusRuntime(corpus_base()), memory(ram_size), nid_registry(), cpu_context{} {
    functions.max_load_factor(1.0f);
    hle_handlers.max_load_factor(1.0f);
    native_fast_paths.max_load_factor(1.0f);
    hle_calls.max_load_factor(1.0f);
    import_cache.resize(256);

    view.memory = &memory;
    view.slow_paths = &GuestMemory::kAotSlowPaths;
    view.ram_base = memory.ram_base;
    view.limit8 = memory.limit8;
    view.limit16 = memory.limit16;
    view.limit32 = memory.limit32;
    view.slow_only = memory.watch_armed;

    const RuntimeSwitches switches = read_runtime_switches();
    hle_histogram_enabled = switches.hle_histogram;
    count_dispatches = switches.count_dispatches;
    ++function_generation_;  // another runtime's answers no longer hold
    chain_depth_limit = switches.chain_depth_limit;
}

// Records the request and raises an attention flag; it does not itself unwind the code that is
// running.
void Runtime::stop(std::string reason) {
    stopped_ = true;
    stop_reason_ = std::move(reason);
    raise_dispatch_attention(kAttentionStop);
}

// --- Starvation accounting ---

bool Runtime::account_dispatch_work(AllegrexContext& ctx, bool may_check) {
    // Returns false when the hook changed the current thread, in which case thread_switched is set
    // as well. A zero budget turns the work accounting off.
    if (count_dispatches)
        ++counted_calls;
    const uint64_t budget = g_corpus_process.starvation_budget;
    if (budget == 0)
        return true;
    ++dispatch_work;
    // Work is added even when may_check is false, so a later call that may check sees it.
    if (may_check && dispatch_work >= budget) {
        // Subtracting keeps the overrun: with a budget of 1000, work of 1003 leaves 3 towards the
        // next check.
        dispatch_work -= budget;
        const int32_t uid = g_runtime_thread_uid;
        const uint64_t generation = g_runtime_thread_switch_generation_fast;
        if (const StarvationHook hook = runtime_hooks().starvation)
            hook(*this, ctx);
        // The generation catches a switch that ends on the same uid it began with.
        if (uid != g_runtime_thread_uid || generation != g_runtime_thread_switch_generation_fast) {
            thread_switched = true;
            return false;
        }
    }
    return true;
}

bool Runtime::run_starvation_boundary(AllegrexContext& ctx) {
    const StarvationHook hook = runtime_hooks().starvation;
    const uint64_t budget = g_corpus_process.starvation_budget;
    if (hook == nullptr || budget == 0)
        return true;
    // Runs the hook whether or not the budget is reached, so the subtraction stops at zero: with a
    // budget of 1000, work of 300 becomes 0 and 1300 becomes 300.
    dispatch_work = dispatch_work >= budget ? dispatch_work - budget : 0;
    const int32_t uid = g_runtime_thread_uid;
    const uint64_t generation = g_runtime_thread_switch_generation_fast;
    hook(*this, ctx);
    if (uid != g_runtime_thread_uid || generation != g_runtime_thread_switch_generation_fast) {
        thread_switched = true;
        return false;
    }
    return true;
}

// --- Chained calls ---

bool Runtime::chain_into(AllegrexContext& ctx, uint32_t target, TranslatedFunction function,
                         UnitEntry entry, AotFastView* view_copy) {
    const RuntimeHooks& hooks = runtime_hooks();
    // Read before the guard raises it, so both call hooks get the caller's depth.
    const uint32_t depth = chain_depth;
    const uint64_t generation = g_runtime_thread_switch_generation_fast;
    if (hooks.pre_chained_call != nullptr)
        hooks.pre_chained_call(*this, ctx, target, depth);

    // Lasts to the end of the function, so the post-call and starvation hooks also run at the
    // raised depth.
    ChainDepthGuard guard(chain_depth);
    // A unit entry is called through *view_copy, so callers pass an entry only together with a
    // non-null view.
    if (entry != nullptr)
        entry(*this, ctx, 0, *view_copy);
    else
        function(*this, ctx);

    if (hooks.post_chained_call != nullptr)
        hooks.post_chained_call(*this, ctx, target, depth);
    if (count_dispatches) {
        ++chained_calls;
        ++counted_calls;
    }
    const uint64_t budget = g_corpus_process.starvation_budget;
    // The thread already changed during the callee, so the work is counted but the starvation hook
    // is not run on top of that switch.
    if (generation != g_runtime_thread_switch_generation_fast) {
        if (budget != 0)
            ++dispatch_work;
        return false;
    }
    if (budget != 0) {
        ++dispatch_work;
        if (dispatch_work >= budget) {
            dispatch_work -= budget;
            const int32_t uid = g_runtime_thread_uid;
            if (hooks.starvation != nullptr)
                hooks.starvation(*this, ctx);
            if (uid != g_runtime_thread_uid ||
                generation != g_runtime_thread_switch_generation_fast) {
                thread_switched = true;
                return false;
            }
        }
    }
    return true;
}

// False covers both a call that was not made, through the depth limit or a missing target, and one
// during which the thread changed.
bool Runtime::invoke_chained_call(AllegrexContext& ctx, AotFastView* view_copy) {
    const uint32_t target = ctx.pc;
    count_pc_hit(target);
    if (chain_depth >= chain_depth_limit)
        return false;

    const uint32_t m = target & GuestMemory::kAddressMask;
    if (units_uniform && unit_stride != 0 && m >= unit_base) {
        // With unit_base 0x1000 and a stride of 0x100, address 0x1234 falls in unit 2. An address
        // inside a unit picks it just as its first address does.
        const uint32_t unit = (m - unit_base) / unit_stride;
        if (unit < kMaxUnits && unit_thunks[unit] != nullptr) {
            // The direct entry needs the caller's view and an unblocked unit; otherwise the unit's
            // thunk is used.
            if (view_copy != nullptr && unit_blocked[unit] == 0 && unit_entries[unit] != nullptr)
                return chain_into(ctx, target, nullptr, unit_entries[unit], view_copy);
            return chain_into(ctx, target, unit_thunks[unit], nullptr, nullptr);
        }
    }
    // An address below word_base wraps to a huge unsigned offset, which the range test then
    // rejects. An offset of 0x20 gives slot 8.
    const uint32_t off = m - word_base;
    if (off % 4 != 0 || off / 4 >= chain_targets.size())
        return false;
    const TranslatedFunction callee = chain_targets[off / 4];
    if (callee == nullptr)
        return false;
    return chain_into(ctx, target, callee, nullptr, nullptr);
}

bool Runtime::invoke_chained_unit(AllegrexContext& ctx, uint32_t unit, AotFastView* view_copy) {
    const uint32_t target = ctx.pc;
    count_pc_hit(target);
    // The range test comes first because unit indexes the tables that follow.
    if (unit >= kMaxUnits || chain_depth >= chain_depth_limit || !units_uniform ||
        unit_thunks[unit] == nullptr)
        return false;
    if (view_copy != nullptr && unit_entries[unit] != nullptr)
        return chain_into(ctx, target, nullptr, unit_entries[unit], view_copy);
    return chain_into(ctx, target, unit_thunks[unit], nullptr, nullptr);
}

// Calls the function directly, without the hooks, depth limit, counters or budget of chained
// calls. False means nothing is registered at the address and ctx is unchanged.
bool Runtime::invoke_isolated_aot(uint32_t address, AllegrexContext& ctx) {
    const TranslatedFunction function = lookup_function(address);
    if (function == nullptr)
        return false;
    ctx.pc = address;
    function(*this, ctx);
    // Register 0 reads as zero on MIPS, so whatever the function left there is cleared.
    ctx.gpr[0] = 0;
    return true;
}

}  // namespace corvane
