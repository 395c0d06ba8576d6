// Runtime::run: the dispatch loop over translated functions, its stop state,
// the faults that translated code and the interpreter report, and the error
// extension with the guest state.

#include <algorithm>
#include <iostream>
#include <sstream>

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/dispatch_attention.h"
#include "runtime/runtime_hooks.h"

namespace corvane {

void dump_guest_registers(std::ostream& out, const AllegrexContext& ctx) {
    out << "\n  gpr:";
    for (unsigned i = 0; i < 32; ++i) {
        if (i % 8 == 0)
            out << "\n   ";
        out << ' ' << kGprNames[i] << '=' << hex32(ctx.gpr[i]);
    }
    out << "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)";
}

void Runtime::rethrow_extended(const Error& error, uint32_t pc, const AllegrexContext& ctx) {
    std::ostringstream text;
    text << error.what() << " while executing " << function_name(pc) << " dispatch=" << hex32(pc)
         << " guest_pc=" << hex32(ctx.pc) << " (a0=" << hex32(ctx.gpr[reg::a0])
         << ", a1=" << hex32(ctx.gpr[reg::a1]) << ", a2=" << hex32(ctx.gpr[reg::a2])
         << ", a3=" << hex32(ctx.gpr[reg::a3]) << ", sp=" << hex32(ctx.gpr[reg::sp])
         << ", ra=" << hex32(ctx.gpr[reg::ra]) << ")";
    dump_guest_registers(text, ctx);
    throw Error(text.str());
}

void Runtime::unsupported(uint32_t pc, uint32_t word, const std::string& name) {
    if (const UnsupportedHook hook = runtime_hooks().unsupported) {
        if (hook(*this, cpu_context, pc, word)) {
            cpu_context.pc = pc;
            return;
        }
    }
    stop("Unsupported Allegrex instruction " + hex32(word) + " at " + hex32(pc) + ": " + name);
}

void Runtime::arithmetic_overflow(uint32_t pc, uint32_t word) {
    stop("Allegrex arithmetic overflow for " + hex32(word) + " at " + hex32(pc));
}

bool Runtime::run_interpreter_fallback(AllegrexContext& ctx) {
    const InterpreterServices& services = interpreter_services();
    if (services.enabled == nullptr || services.interpret == nullptr || !services.enabled())
        return false;
    const uint32_t start = ctx.pc;
    uint32_t result;
    try {
        result = services.interpret(*this, ctx, 0);
    } catch (const Error& error) {
        std::ostringstream text;
        text << error.what() << " while interpreting from " << hex32(start)
             << " guest_pc=" << hex32(ctx.pc) << " (a0=" << hex32(ctx.gpr[reg::a0])
             << ", a1=" << hex32(ctx.gpr[reg::a1]) << ", sp=" << hex32(ctx.gpr[reg::sp])
             << ", ra=" << hex32(ctx.gpr[reg::ra]) << ")";
        dump_guest_registers(text, ctx);
        throw Error(text.str());
    }
    return result != 3;
}

void Runtime::run(uint32_t entry_pc, uint64_t max_dispatches) {
    stopped_ = false;
    stop_reason_.clear();
    cpu_context.pc = entry_pc;
    load_counted_pcs();
    const DispatchSwitches switches = read_dispatch_switches();

    // Chosen once per run. The diagnostic and profile-window loops carry the
    // traces, probes and profiles, so the lean loop stays free of their cost.
    LoopKind kind = LoopKind::lean;
    const bool trace_or_probe = switches.trace || switches.trace_on_error || switches.probes;
    if (!switches.trace_pc_parsed && switches.profile_dispatch && switches.profile_start != 0 &&
        !trace_or_probe)
        kind = LoopKind::profile_window;
    else if (switches.trace_pc_parsed || trace_or_probe || switches.profile_dispatch)
        kind = LoopKind::diagnostic;

    switch (kind) {
    case LoopKind::lean:
        run_lean_loop(max_dispatches, switches);
        break;
    case LoopKind::diagnostic:
        run_diagnostic_loop(max_dispatches, switches);
        break;
    case LoopKind::profile_window:
        run_profile_window_loop(max_dispatches, switches);
        break;
    }
    // A stop asked for from outside (a signal) becomes the reason, unless the run stopped on its own.
    if (!stopped_)
        if (const char* reason = stop_request())
            stop(reason);
}

TranslatedFunction Runtime::find_function_or_ask(uint32_t pc) {
    TranslatedFunction fn = lookup_function(pc);
    const MissingFunctionHook missing = runtime_hooks().missing_function;
    if (fn == nullptr && missing != nullptr && missing(*this, cpu_context, pc))
        fn = lookup_function(pc);
    return fn;
}

void Runtime::dispatch_with_hooks(TranslatedFunction fn, uint32_t pc, bool count_pcs) {
    AllegrexContext& ctx = cpu_context;
    const RuntimeHooks& hooks = runtime_hooks();
    const int32_t uid = g_runtime_thread_uid;
    if (count_pcs)
        count_pc_hit(pc);
    if (hooks.pre_dispatch != nullptr)
        hooks.pre_dispatch(*this, ctx, pc, uid);
    try {
        fn(*this, ctx);
    } catch (const Error& error) {
        rethrow_extended(error, pc, ctx);
    }
    if (!stopped() && hooks.post_dispatch != nullptr)
        hooks.post_dispatch(*this, ctx, pc, uid);
}

void Runtime::check_starvation(AllegrexContext& ctx, uint64_t budget) {
    dispatch_work -= budget;
    const int32_t before_uid = g_runtime_thread_uid;
    const uint64_t before_generation = g_runtime_thread_switch_generation_fast;
    runtime_hooks().starvation(*this, ctx);
    if (before_uid != g_runtime_thread_uid ||
        before_generation != g_runtime_thread_switch_generation_fast)
        thread_switched = true;
}

// The lean loop's fast path: a run of dispatches through the unit table with nothing
// hooked, no diagnostic and no event due. It leaves at the first attention bit, table miss
// or the limit, before that dispatch's first step; the full iteration then takes it. Out of
// line so that its few values get the callee-saved registers to themselves; kShift is the
// usual 16 KiB stride's shift, or 0 for the shift in a register.
template <bool kBudget, uint32_t kShift>
[[gnu::noinline]] uint64_t Runtime::run_fast_dispatches(uint64_t done, uint64_t limit,
                                                        uint32_t base, uint32_t shift,
                                                        uint64_t budget) {
    if constexpr (kShift != 0)
        shift = kShift;
    while (done < limit) {
        if (g_dispatch_line.attention.load(std::memory_order_relaxed) != 0) [[unlikely]]
            break;
        const uint32_t pc = cpu_context.pc;
        // Below the base the difference wraps to far beyond the table, for shifts up to 22.
        const uint32_t index = ((pc & GuestMemory::kAddressMask) - base) >> shift;
        if (index >= kMaxUnits) [[unlikely]]
            break;
        const TranslatedFunction fn = unit_thunks[index];
        if (fn == nullptr) [[unlikely]]
            break;
        thread_switched = false;
        g_dispatch_line.dispatch_pc = pc;
        try {
            fn(*this, cpu_context);
        } catch (const Error& error) {
            rethrow_extended(error, g_dispatch_line.dispatch_pc, cpu_context);
        }
        ++done;
        if constexpr (kBudget) {
            if (++dispatch_work >= budget) [[unlikely]]
                check_starvation(cpu_context, budget);
        }
    }
    return done;
}

void Runtime::run_lean_loop(uint64_t max_dispatches, const DispatchSwitches& switches) {
    AllegrexContext& ctx = cpu_context;
    const RuntimeHooks& hooks = runtime_hooks();
    const bool have_counted_pcs = counted_pcs().count != 0;
    const bool strict_pc_progress = switches.strict_pc_progress;
    // Counted PCs are fixed for the process: with any, every dispatch takes the hooked path.
    const bool always_hooked = have_counted_pcs;

    const uint64_t progress_every = switches.progress_every;
    uint64_t next_progress = progress_every != 0 ? progress_every : UINT64_MAX;
    const HeartbeatHook heartbeat = hooks.heartbeat;
    const uint64_t heartbeat_interval = heartbeat != nullptr ? hooks.heartbeat_interval : 0;
    uint64_t next_heartbeat = heartbeat_interval != 0 ? heartbeat_interval : UINT64_MAX;
    uint64_t next_event = std::min(next_progress, next_heartbeat);

    // Copies of the unit grid and the starvation state, held in registers; whatever
    // changes them raises the reload bit, and the loop takes fresh copies.
    bool table = false;
    uint32_t table_base = 0;
    uint32_t table_stride = 0;
    uint32_t table_shift = 0;  // 0: the stride is no power of two, divide
    bool starvation = false;
    uint64_t budget = 0;
    const auto take_copies = [&] {
        table = units_uniform && unit_stride != 0;
        table_base = unit_base;
        table_stride = unit_stride != 0 ? unit_stride : 1;
        table_shift = (table_stride & (table_stride - 1)) == 0 && table_stride > 1
                          ? static_cast<uint32_t>(__builtin_ctz(table_stride))
                          : 0;
        starvation = hooks.starvation != nullptr && hooks.starvation_interval != 0;
        budget = g_corpus_process.starvation_budget;
    };
    lower_dispatch_attention(kAttentionReload);
    take_copies();
    // A stop bit left by an earlier run or another runtime; raised again when a stop holds.
    lower_dispatch_attention(kAttentionStop);
    if (stopped())
        raise_dispatch_attention(kAttentionStop);

    uint64_t executed = 0;
    while (executed < max_dispatches) {
        bool hooked = always_hooked;
        if (const uint32_t attention = g_dispatch_line.attention.load(std::memory_order_relaxed);
            attention != 0) [[unlikely]] {
            if ((attention & kAttentionReload) != 0) {
                lower_dispatch_attention(kAttentionReload);
                take_copies();
            }
            if ((attention & kAttentionStop) != 0) {
                // Lowered before the test, so a request arriving meanwhile raises it again.
                lower_dispatch_attention(kAttentionStop);
                if (stopped()) {
                    raise_dispatch_attention(kAttentionStop);
                    break;
                }
            }
            hooked = hooked || (attention & kAttentionHooks) != 0;
        }
        if (!hooked && table && table_shift != 0 && table_shift <= 22 && !strict_pc_progress &&
            !(starvation && count_dispatches)) {
            const uint64_t limit = std::min(max_dispatches, next_event - 1);
            const bool budgeted = starvation && budget != 0;
            uint64_t done;
            if (table_shift == 14)
                done = budgeted ? run_fast_dispatches<true, 14>(executed, limit, table_base, 14, budget)
                                : run_fast_dispatches<false, 14>(executed, limit, table_base, 14, 0);
            else
                done = budgeted
                           ? run_fast_dispatches<true, 0>(executed, limit, table_base, table_shift, budget)
                           : run_fast_dispatches<false, 0>(executed, limit, table_base, table_shift, 0);
            if (done != executed) {
                executed = done;
                continue;
            }
        }

        const uint32_t pc = ctx.pc;
        thread_switched = false;

        TranslatedFunction fn = nullptr;
        if (table) {
            const uint32_t m = pc & GuestMemory::kAddressMask;
            if (m >= table_base) {
                const uint32_t off = m - table_base;
                const uint32_t index = table_shift != 0 ? off >> table_shift : off / table_stride;
                if (index < kMaxUnits)
                    fn = unit_thunks[index];
            }
        }
        if (fn == nullptr) [[unlikely]]
            fn = find_function_or_ask(pc);

        if (fn != nullptr) [[likely]] {
            g_dispatch_line.dispatch_pc = pc;
            if (!hooked) [[likely]] {
                try {
                    fn(*this, ctx);
                } catch (const Error& error) {
                    rethrow_extended(error, pc, ctx);
                }
            } else {
                dispatch_with_hooks(fn, pc, have_counted_pcs);
            }
        } else if (!run_interpreter_fallback(ctx)) {
            stop("No recompiled function registered at " + hex32(pc));
            break;
        }

        const uint64_t n = executed + 1;
        if (n >= next_event) [[unlikely]] {
            if (n >= next_progress) {
                std::cerr << "[progress] dispatch=" << n << " pc=" << hex32(ctx.pc) << "\n";
                next_progress += progress_every;
            }
            if (n >= next_heartbeat) {
                heartbeat(n, ctx.pc);
                next_heartbeat += heartbeat_interval;
            }
            next_event = std::min(next_progress, next_heartbeat);
        }

        // The same accounting as account_dispatch_work(ctx, true), on the copies.
        if (starvation) {
            if (count_dispatches) [[unlikely]]
                ++counted_calls;
            if (budget != 0 && ++dispatch_work >= budget) [[unlikely]]
                check_starvation(ctx, budget);
        }

        if (strict_pc_progress && !stopped() && ctx.pc == pc) [[unlikely]]
            stop("Recompiled function returned without changing PC: " + function_name(pc) +
                 " at " + hex32(pc));
        executed = n;
    }

    if (switches.report_dispatch_count)
        std::cerr << "[dispatch-count] executed=" << executed << " chained=" << chained_calls
                  << " total=" << (chained_calls + executed) << " pc=" << hex32(ctx.pc) << "\n";
    if (const auto report = interpreter_services().report_stats)
        report(20);
    if (max_dispatches != 0 && !stopped())
        stop("Dispatch limit reached at " + hex32(ctx.pc));
}

}  // namespace corvane
