#pragma once
// One word that tells the lean dispatch loop to leave its fast path: every rarely-set
// condition (a stop, a stop request from outside, a dispatch hook, a change of the tables
// or the budget the loop keeps copies of) sets a bit in it, so the loop tests one word per
// dispatch instead of each condition. The dispatch PC shares its cache line.

#include <atomic>
#include <cstdint>

namespace corvane {

enum : uint32_t {
    kAttentionStop = 1u << 0,     // a runtime stopped or a stop was requested
    kAttentionHooks = 1u << 1,    // a pre- or post-dispatch hook is stored (kept while it is)
    kAttentionReload = 1u << 2,   // the unit table or the starvation budget changed
};

struct alignas(64) DispatchLine {
    // Atomic because a signal handler sets the stop bit; relaxed accesses are plain moves.
    std::atomic<uint32_t> attention{0};
    uint32_t dispatch_pc = 0;  // written before each call of a found function
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the stop bit is set from signal handlers");

inline DispatchLine g_dispatch_line;

inline void raise_dispatch_attention(uint32_t bits) noexcept {
    g_dispatch_line.attention.fetch_or(bits, std::memory_order_relaxed);
}
inline void lower_dispatch_attention(uint32_t bits) noexcept {
    g_dispatch_line.attention.fetch_and(~bits, std::memory_order_relaxed);
}

}  // namespace corvane
