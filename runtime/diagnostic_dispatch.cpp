// The diagnostic dispatch loop: the lean loop's dispatch core without the unit
// fast table, carrying the dispatch profile, the recent-dispatch ring, the guest
// probes and the PC and dispatch traces. Runs only when one of them is asked
// for, so the lean loop pays nothing for them.

#include "runtime/diagnostic_dispatch.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>

#include "runtime/dispatch_profile.h"
#include "runtime/error.h"
#include "runtime/guest_probes.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/starvation_check.h"

namespace corvane {

// Runs guest functions one dispatch at a time and writes what it observes as text lines to
// standard error. Each iteration looks up the function at the guest PC, notes the registers in the
// ring, lets the probes and traces see the state, calls the function, then runs the post-dispatch
// hook and the starvation check. A PC without a function goes to the interpreter instead and
// leaves no ring record. The ring is local to one run and is printed only when trace_on_error is
// set, on an Error from a function or at the dispatch limit.
void RecentDispatchRing::record(const AllegrexContext& ctx, uint32_t pc, int32_t uid, const char* thread_name) {
    RecentDispatch& r = records_[write_];
    r.pc = pc;
    r.a0 = ctx.gpr[reg::a0];
    r.a1 = ctx.gpr[reg::a1];
    r.a2 = ctx.gpr[reg::a2];
    r.a3 = ctx.gpr[reg::a3];
    r.sp = ctx.gpr[reg::sp];
    r.ra = ctx.gpr[reg::ra];
    r.uid = uid;
    // Clearing first gives a null thread name an empty text, and keeps a terminator after the at
    // most 63 characters copied below.
    std::memset(r.name, 0, sizeof r.name);
    if (thread_name != nullptr)
        std::strncpy(r.name, thread_name, sizeof r.name - 1);
    // write_ is the next slot to overwrite and fill_ stops at 64. After 70 records write_ is 6 and
    // fill_ is 64, so from_oldest(0) reads slot (6 + 64 - 64) % 64 = 6, the oldest one left.
    write_ = (write_ + 1) % kSize;
    if (fill_ < kSize)
        ++fill_;
}

void RecentDispatchRing::dump(std::ostream& out, const char* heading) const {
    out << "[recent-dispatches] " << heading << " count=" << fill_ << "\n";
    for (unsigned i = 0; i < fill_; ++i) {
        const RecentDispatch& r = from_oldest(i);
        out << "[recent] uid=" << r.uid << " name=" << r.name << " pc=" << hex32(r.pc) << " a0=" << hex32(r.a0)
            << " a1=" << hex32(r.a1) << " a2=" << hex32(r.a2) << " a3=" << hex32(r.a3) << " sp=" << hex32(r.sp)
            << " ra=" << hex32(r.ra) << "\n";
    }
}

namespace {

// Puts a space before each pair, so the caller writes the line's prefix first and the newline
// last.
void put_registers(std::ostream& out, const AllegrexContext& ctx,
                   std::initializer_list<std::pair<const char*, unsigned>> registers) {
    for (const auto& [label, index] : registers)
        out << ' ' << label << '=' << hex32(ctx.gpr[index]);
}

// An argument register may hold a plain number, so an address outside guest memory leaves the
// field out. Only the first byte is checked here; the read is capped at 256.
void put_string_argument(std::ostream& out, const GuestMemory& memory, const char* label, uint32_t address) {
    if (!memory.contains(address, 1))
        return;
    out << ' ' << label << "=\"";
    try {
        out << memory.read_c_string(address, 256) << '"';
    } catch (const Error&) {
        // An unreadable or unterminated string ends the field after its opening quote.
    }
}

// The whole 32 bytes, eight words of four, are checked first, so the field is either complete or
// absent; the last load is at address + 28.
void put_memory_words(std::ostream& out, const GuestMemory& memory, const char* label, uint32_t address) {
    if (!memory.contains(address, 32))
        return;
    out << ' ' << label << '=';
    for (uint32_t i = 0; i < 8; ++i)
        out << (i == 0 ? "" : ",") << hex32(memory.load32(address + 4 * i));
}

}  // namespace

void print_pc_trace(std::ostream& out, const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc,
                    const std::string& name, bool memory_words) {
    out << "[trace-pc] " << hex32(pc) << ' ' << name;
    put_registers(out, ctx,
                  {{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2}, {"a3", reg::a3},
                   {"s0", reg::s0}, {"s1", reg::s1}, {"s2", reg::s2}, {"s3", reg::s3}, {"sp", reg::sp},
                   {"ra", reg::ra}});
    put_string_argument(out, memory, "a0str", ctx.gpr[reg::a0]);
    put_string_argument(out, memory, "a1str", ctx.gpr[reg::a1]);
    if (memory_words) {
        put_memory_words(out, memory, "a0mem", ctx.gpr[reg::a0]);
        put_memory_words(out, memory, "a1mem", ctx.gpr[reg::a1]);
    }
    out << "\n";
}

void print_dispatch_trace(std::ostream& out, const AllegrexContext& ctx, uint32_t pc, const std::string& name) {
    out << "[dispatch] " << hex32(pc) << ' ' << name;
    put_registers(out, ctx,
                  {{"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2}, {"a3", reg::a3}, {"sp", reg::sp},
                   {"ra", reg::ra}});
    out << "\n";
}

void print_unchanged_pc(std::ostream& out, const AllegrexContext& ctx, uint32_t pc, const std::string& name) {
    out << "[unchanged-pc] pc=" << hex32(pc) << " function=" << name;
    put_registers(out, ctx,
                  {{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2}, {"a3", reg::a3},
                   {"t0", reg::t0}, {"t1", reg::t1}, {"t2", reg::t2}, {"t3", reg::t3}, {"sp", reg::sp},
                   {"ra", reg::ra}});
    out << "\n";
}

// Runtime::run comes here for a dispatch profile only if profile_start is 0 or a trace or probe is
// on as well; otherwise the profile-window loop takes it.
void Runtime::run_diagnostic_loop(uint64_t max_dispatches, const DispatchSwitches& switches) {
    AllegrexContext& ctx = cpu_context;
    const RuntimeHooks& hooks = runtime_hooks();
    std::ostream& out = std::cerr;
    // Runtime::run loads the counted PCs before choosing a loop, so one test covers the run.
    const bool have_counted_pcs = counted_pcs().count != 0;
    const bool trace_on_error = switches.trace_on_error;
    const GuestProbeSwitches probe_switches = GuestProbeSwitches::from_environment();
    GuestProbes probes(probe_switches, out);
    const bool any_probe = probe_switches.heap || probe_switches.request_alloc || probe_switches.world_stream ||
                           probe_switches.file_object;
    std::optional<DispatchProfile> profile;
    if (switches.profile_dispatch)
        profile.emplace();
    RecentDispatchRing ring;

    uint64_t executed = 0;
    while (executed < max_dispatches) {
        // Tested before each dispatch, so a stop raised by the previous call, hook or check
        // prevents the next function from starting.
        if (stopped())
            break;
        const uint32_t pc = ctx.pc;
        thread_switched = false;
        // Taken before the call, which may switch threads: the probes and the post-dispatch hook
        // get the thread that began the dispatch.
        const int32_t uid = g_runtime_thread_uid;
        // Counted before the lookup, so PCs that end up in the interpreter are included.
        if (profile)
            profile->count(pc);
        const std::string& name = function_name(pc);

        // A missing-function hook that returns true gets a second lookup; if that also finds
        // nothing, the interpreter is tried.
        TranslatedFunction fn = lookup_function(pc);
        if (fn == nullptr && hooks.missing_function != nullptr && hooks.missing_function(*this, ctx, pc))
            fn = lookup_function(pc);

        if (fn != nullptr) {
            g_dispatch_line.dispatch_pc = pc;
            if (have_counted_pcs)
                count_pc_hit(pc);
            // Recorded before the call, so a function that throws is the newest entry in the dump.
            ring.record(ctx, pc, uid, runtime_thread_name());
            // A true result leaves the loop with the function neither called nor counted.
            if (any_probe && probes.before_call(*this, ctx, pc, uid))
                break;
            if (switches.trace_pc_parsed && pc == switches.trace_pc)
                print_pc_trace(out, memory, ctx, pc, name, env_present("CORVANE_TRACE_MEM"));
            if (env_present("CORVANE_TRACE"))
                print_dispatch_trace(out, ctx, pc, name);
            try {
                fn(*this, ctx);
            } catch (const Error& error) {
                // The dump must come first, because rethrow_extended throws a new Error and does
                // not return.
                if (trace_on_error)
                    ring.dump(out, "oldest-to-newest");
                rethrow_extended(error, pc, ctx);
            }
            // Register 0 reads as zero on MIPS; any value left there is cleared before the probes
            // and hook look at the context.
            ctx.gpr[0] = 0;
            if (any_probe)
                probes.after_call(memory, ctx, pc, uid);
            if (!stopped() && hooks.post_dispatch != nullptr)
                hooks.post_dispatch(*this, ctx, pc, uid);
        } else if (!run_interpreter_fallback(ctx)) {
            // The fallback returns false when it has no service, is disabled, or the interpreter's
            // result is 3.
            stop("No recompiled function registered at " + hex32(pc));
            break;
        }

        run_starvation_check(*this, ctx, hooks);

        // Applies to interpreted dispatches too. After a stop an unchanged PC is not reported.
        if (switches.strict_pc_progress && !stopped() && ctx.pc == pc) {
            if (trace_on_error)
                print_unchanged_pc(out, ctx, pc, name);
            stop("Recompiled function returned without changing PC: " + name + " at " + hex32(pc));
        }
        ++executed;
    }

    // A limit of 0 dispatches nothing and sets no limit stop.
    if (max_dispatches != 0 && !stopped()) {
        if (trace_on_error)
            ring.dump(out, "dispatch-limit oldest-to-newest");
        if (profile) {
            out << "[profile] dispatch limit pc=" << hex32(ctx.pc) << " unique=" << profile->unique() << "\n";
            profile->print_top(out, "[profile]", 20, *this);
        }
        stop("Dispatch limit reached at " + hex32(ctx.pc));
    }
    // Runs after a stop as well as at the limit, but not when an Error leaves the loop.
    if (const auto report = interpreter_services().report_stats)
        report(20);
}

}  // namespace corvane
