#pragma once
// A stop asked for from outside the guest's own flow: a signal handler (Ctrl+C, a
// terminating signal) or another host thread. One atomic pointer to the reason, safe to
// set from a signal handler. The runtime's stop test sees it, so the dispatch loop,
// translated code after an import, the interpreter and the kernel's idle wait all leave,
// and the run ends with the reason as its stop reason.

#include <atomic>

#include "runtime/dispatch_attention.h"

namespace corvane {

inline std::atomic<const char*> g_stop_request{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the stop request is set from signal handlers");

// Async-signal-safe; reason must outlive the run (a string literal).
inline void request_stop(const char* reason) noexcept {
    g_stop_request.store(reason, std::memory_order_relaxed);
    raise_dispatch_attention(kAttentionStop);
}
// The pending reason, or null.
inline const char* stop_request() noexcept { return g_stop_request.load(std::memory_order_relaxed); }
// Ctrl+C (SIGINT) and SIGTERM: the first asks for a stop with "interrupted (SIGINT)" or
// "terminated (SIGTERM)"; a second, while one is pending, ends the process at once with
// 128 + the signal, for a run that cannot get as far as its stop.
void install_stop_signal_handlers();
// Tests only: forgets a request.
inline void clear_stop_request() noexcept { g_stop_request.store(nullptr, std::memory_order_relaxed); }

}  // namespace corvane
