#pragma once
// PSP error codes that the kernel itself answers.

#include <cstdint>

namespace halvard::kernel_error {

inline constexpr uint32_t illegal_memory_size = 0x800200D2;  // size 0 or a bad alignment
inline constexpr uint32_t illegal_address = 0x800200D3;      // a guest pointer outside guest memory
inline constexpr uint32_t illegal_memory_type = 0x800200D8;
inline constexpr uint32_t no_memory = 0x80020190;
inline constexpr uint32_t illegal_entry = 0x80020192;
inline constexpr uint32_t illegal_priority = 0x80020193;
inline constexpr uint32_t illegal_stack_size = 0x80020194;
inline constexpr uint32_t illegal_thread = 0x80020197;  // the caller's own thread
inline constexpr uint32_t unknown_thread = 0x80020198;
inline constexpr uint32_t thread_dormant = 0x800201A2;
inline constexpr uint32_t thread_not_dormant = 0x800201A4;
inline constexpr uint32_t illegal_context = 0x800201A7;  // a wait outside a thread or in an interrupt
inline constexpr uint32_t wait_timeout = 0x800201A8;
inline constexpr uint32_t wait_cancelled = 0x800201A9;
inline constexpr uint32_t release_wait = 0x800201AA;
inline constexpr uint32_t thread_terminated = 0x800201AC;
inline constexpr uint32_t wait_deleted = 0x800201B5;
inline constexpr uint32_t unknown_block = 0x800201B6;

}  // namespace halvard::kernel_error
