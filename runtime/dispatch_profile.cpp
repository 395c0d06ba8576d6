// The dispatch profile and the profile window loop, which runs the dispatches
// before the window unprofiled and counts the PC of every dispatch inside it.

#include "runtime/dispatch_profile.h"

#include <algorithm>
#include <iostream>

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"

namespace corvane {

std::vector<std::pair<uint32_t, uint64_t>> DispatchProfile::sorted() const {
    std::vector<std::pair<uint32_t, uint64_t>> list(counts_.begin(), counts_.end());
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return list;
}

void DispatchProfile::print_top(std::ostream& out, const char* tag, size_t top, const Runtime& runtime) const {
    const std::vector<std::pair<uint32_t, uint64_t>> list = sorted();
    for (size_t i = 0; i < std::min(top, list.size()); ++i)
        out << tag << ' ' << hex32(list[i].first) << " count=" << list[i].second
            << " name=" << runtime.function_name(list[i].first) << "\n";
}

ProfileWindow profile_window(uint64_t start, uint64_t count, uint64_t max_dispatches) {
    ProfileWindow window;
    window.first = std::min(max_dispatches, start);
    if (count == 0 || start > UINT64_MAX - count)
        window.end = max_dispatches;
    else
        window.end = std::min(start + count, max_dispatches);
    return window;
}

void Runtime::run_single_dispatch(const DispatchSwitches& switches) {
    AllegrexContext& ctx = cpu_context;
    const RuntimeHooks& hooks = runtime_hooks();
    const uint32_t pc = ctx.pc;
    thread_switched = false;
    const int32_t uid = g_runtime_thread_uid;

    TranslatedFunction fn = lookup_function(pc);
    if (fn == nullptr && hooks.missing_function != nullptr && hooks.missing_function(*this, ctx, pc))
        fn = lookup_function(pc);
    if (fn != nullptr) {
        g_dispatch_line.dispatch_pc = pc;
        if (counted_pcs().count != 0)
            count_pc_hit(pc);
        if (hooks.pre_dispatch != nullptr)
            hooks.pre_dispatch(*this, ctx, pc, uid);
        try {
            fn(*this, ctx);
        } catch (const Error& error) {
            rethrow_extended(error, pc, ctx);
        }
        ctx.gpr[0] = 0;
        if (!stopped() && hooks.post_dispatch != nullptr)
            hooks.post_dispatch(*this, ctx, pc, uid);
    } else if (!run_interpreter_fallback(ctx)) {
        stop("No recompiled function registered at " + hex32(pc));
        return;
    }

    if (!stopped())
        account_dispatch_work(ctx, true);
    if (switches.strict_pc_progress && !stopped() && ctx.pc == pc)
        stop("Recompiled function returned without changing PC: " + function_name(pc) + " at " + hex32(pc));
}

void Runtime::run_profile_window_loop(uint64_t max_dispatches, const DispatchSwitches& switches) {
    AllegrexContext& ctx = cpu_context;
    const ProfileWindow window = profile_window(switches.profile_start, switches.profile_count, max_dispatches);
    DispatchProfile profile;

    uint64_t executed = 0;
    for (uint64_t i = 0; i < window.first && !stopped(); ++i, ++executed)
        run_single_dispatch(switches);
    for (uint64_t i = window.first; i < window.end && !stopped(); ++i, ++executed) {
        profile.count(ctx.pc);
        run_single_dispatch(switches);
    }

    const uint64_t start = switches.profile_start;
    std::cerr << "[profile-window] start=" << start << " executed=" << executed
              << " sampled=" << (executed < start ? 0 : executed - start) << " pc=" << hex32(ctx.pc)
              << " unique=" << profile.unique() << "\n";
    profile.print_top(std::cerr, "[profile-window]", 30, *this);
    if (const auto report = interpreter_services().report_stats)
        report(20);
    if (!stopped())
        stop("Dispatch profile window complete at " + hex32(ctx.pc));
}

}  // namespace corvane
