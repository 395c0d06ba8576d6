#pragma once
// The step both dispatch loops take after each dispatch while the kernel watches for
// starving threads. Inline so that the lean loop pays no call for it.

#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"

namespace corvane {

// Counts the dispatch when counting is on and, once a budget's worth of dispatch work is
// done, lets the kernel's hook look at the guest threads; a change of guest thread there
// sets thread_switched.
[[gnu::always_inline]] inline void run_starvation_check(Runtime& rt, AllegrexContext& ctx,
                                                        const RuntimeHooks& hooks) {
    if (hooks.starvation != nullptr && hooks.starvation_interval != 0) {
        if (rt.count_dispatches)
            ++rt.counted_calls;
        const uint64_t budget = g_corpus_process.starvation_budget;
        if (budget != 0 && ++rt.dispatch_work >= budget) {
            rt.dispatch_work -= budget;
            const int32_t before_uid = g_runtime_thread_uid;
            const uint64_t before_generation = g_runtime_thread_switch_generation_fast;
            hooks.starvation(rt, ctx);
            if (before_uid != g_runtime_thread_uid ||
                before_generation != g_runtime_thread_switch_generation_fast)
                rt.thread_switched = true;
        }
    }
}

}  // namespace corvane
