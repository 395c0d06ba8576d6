#pragma once
// Guest loads and stores of the interpreter and the extra instructions, by the
// fast-path rule of translated code: direct RAM access within the view's limits,
// else the memory's slow path; stores always take the slow path while a write
// watch is armed. A direct store counts in the memory's write generations, so the
// interpreter sees code that it rewrites. No alignment is required.

#include <cstdint>
#include <cstring>

#include "runtime/corpus_runtime.h"
#include "runtime/guest_memory.h"

namespace corvane::guest_access {

inline uint32_t ram_offset(uint32_t address) {
    return (address & GuestMemory::kAddressMask) - GuestMemory::kRamStart;
}

inline uint32_t load32(const AotFastView& view, uint32_t address) {
    const uint32_t off = ram_offset(address);
    if (off <= view.limit32) [[likely]] {
        uint32_t value;
        std::memcpy(&value, view.ram_base + off, 4);
        return value;
    }
    return view.memory->aot_load32_slow(address);
}
inline uint32_t load16(const AotFastView& view, uint32_t address) {
    const uint32_t off = ram_offset(address);
    if (off <= view.limit16) [[likely]] {
        uint16_t value;
        std::memcpy(&value, view.ram_base + off, 2);
        return value;
    }
    return view.memory->aot_load16_slow(address);
}
inline uint32_t load8(const AotFastView& view, uint32_t address) {
    const uint32_t off = ram_offset(address);
    if (off <= view.limit8) [[likely]] return view.ram_base[off];
    return view.memory->aot_load8_slow(address);
}

inline void store32(const AotFastView& view, uint32_t address, uint32_t value) {
    const uint32_t off = ram_offset(address);
    if (!view.slow_only && off <= view.limit32) [[likely]] {
        std::memcpy(view.ram_base + off, &value, 4);
        view.memory->note_ram_store(off, 4);
        return;
    }
    view.memory->aot_store32_slow(address, value);
}
inline void store16(const AotFastView& view, uint32_t address, uint16_t value) {
    const uint32_t off = ram_offset(address);
    if (!view.slow_only && off <= view.limit16) [[likely]] {
        std::memcpy(view.ram_base + off, &value, 2);
        view.memory->note_ram_store(off, 2);
        return;
    }
    view.memory->aot_store16_slow(address, value);
}
inline void store8(const AotFastView& view, uint32_t address, uint8_t value) {
    const uint32_t off = ram_offset(address);
    if (!view.slow_only && off <= view.limit8) [[likely]] {
        view.ram_base[off] = value;
        view.memory->note_ram_store(off, 1);
        return;
    }
    view.memory->aot_store8_slow(address, value);
}

}  // namespace corvane::guest_access
