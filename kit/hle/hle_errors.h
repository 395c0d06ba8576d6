#pragma once
// PSP error codes that the thread-manager and system-memory functions answer
// beside the kernel's own (kit/kernel/kernel_errors.h).

#include <cstdint>

namespace halvard::hle_error {

inline constexpr uint32_t unknown_callback = 0x800201A1;
inline constexpr uint32_t thread_suspended = 0x800201A3;      // already suspended
inline constexpr uint32_t thread_not_suspended = 0x800201A5;
inline constexpr uint32_t not_waiting = 0x800201A6;
inline constexpr uint32_t unknown_vtimer = 0x800201BE;
inline constexpr uint32_t invalid_pointer = 0x80000103;        // sceDmacMemcpy's null or outside range
inline constexpr uint32_t volatile_memory_locked = 0x802B0200;

}  // namespace halvard::hle_error
