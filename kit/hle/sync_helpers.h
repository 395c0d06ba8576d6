#pragma once
// Small pieces that every synchronisation module of the thread manager shares:
// argument registers, the HLE return, and the optional guest words that calls
// write back.

#include <cstdint>
#include <optional>

#include "kit/kernel/kernel.h"
#include "runtime/allegrex_context.h"
#include "runtime/guest_memory.h"

namespace halvard::sync {

inline constexpr const char* threadman = "ThreadManForUser";

inline uint32_t arg(const corvane::AllegrexContext& ctx, unsigned index) {
    return ctx.gpr[index < 4 ? corvane::reg::a0 + index : corvane::reg::t0 + (index - 4)];
}
inline int32_t arg_i32(const corvane::AllegrexContext& ctx, unsigned index) {
    return static_cast<int32_t>(arg(ctx, index));
}

inline void finish(corvane::AllegrexContext& ctx, uint32_t value) { kernel().finish(ctx, value); }

// Guest words given by address, 0 meaning none.
inline void store_if(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0)
        memory.store32(address, value);
}
// The microseconds at a timeout address, none for address 0.
inline std::optional<uint64_t> read_timeout(const corvane::GuestMemory& memory, uint32_t address) {
    if (address == 0)
        return std::nullopt;
    return memory.load32(address);
}

}  // namespace halvard::sync
