// Runtime::run: the dispatch loop over translated functions, its stop state,
// the faults that translated code and the interpreter report, and the error
// extension with the guest state.

#include <algorithm>
#include <iostream>
#include <sstream>

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/starvation_check.h"

namespace corvane {

namespace {

// Dispatches between two looks at the stop request: well under a millisecond of translated
// code, some milliseconds of interpreted code.
constexpr uint64_t kStopRequestPollInterval = 1024;

}  // namespace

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

void Runtime::run_lean_loop(uint64_t max_dispatches, const DispatchSwitches& switches) {
    AllegrexContext& ctx = cpu_context;
    const RuntimeHooks& hooks = runtime_hooks();
    const bool have_counted_pcs = counted_pcs().count != 0;
    const bool strict_pc_progress = switches.strict_pc_progress;

    const uint64_t progress_every = switches.progress_every;
    uint64_t next_progress = progress_every != 0 ? progress_every : UINT64_MAX;
    const HeartbeatHook heartbeat = hooks.heartbeat;
    const uint64_t heartbeat_interval = heartbeat != nullptr ? hooks.heartbeat_interval : 0;
    uint64_t next_heartbeat = heartbeat_interval != 0 ? heartbeat_interval : UINT64_MAX;
    // A stop request from outside is looked at every so many dispatches, in the same rare
    // branch as the progress lines and the heartbeat, so the loop keeps its one stop test.
    uint64_t next_request_poll = kStopRequestPollInterval;
    uint64_t next_event = std::min({next_progress, next_heartbeat, next_request_poll});

    uint64_t executed = 0;
    while (executed < max_dispatches) {
        if (stopped_)
            break;
        const uint32_t pc = ctx.pc;
        thread_switched = false;
        const int32_t uid = g_runtime_thread_uid;

        TranslatedFunction fn = nullptr;
        if (units_uniform && unit_stride != 0) {
            const uint32_t m = pc & GuestMemory::kAddressMask;
            if (m >= unit_base) {
                const uint32_t off = m - unit_base;
                const uint32_t index = unit_stride == 0x4000 ? off >> 14 : off / unit_stride;
                if (index < kMaxUnits)
                    fn = unit_thunks[index];
            }
        }
        if (fn == nullptr) {
            fn = lookup_function(pc);
            if (fn == nullptr && hooks.missing_function != nullptr &&
                hooks.missing_function(*this, ctx, pc))
                fn = lookup_function(pc);
        }

        if (fn != nullptr) {
            g_runtime_dispatch_pc = pc;
            if (have_counted_pcs)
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
            if (n >= next_request_poll) {
                if (const char* reason = stop_request(); reason != nullptr && !stopped_)
                    stop(reason);
                next_request_poll += kStopRequestPollInterval;
            }
            next_event = std::min({next_progress, next_heartbeat, next_request_poll});
        }

        run_starvation_check(*this, ctx, hooks);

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
