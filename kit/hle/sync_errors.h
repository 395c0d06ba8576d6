#pragma once
// PSP error codes of the thread manager's synchronisation objects, pools and pipes,
// beside the kernel's own (kit/kernel/kernel_errors.h).

#include <cstdint>

namespace halvard::sync_error {

inline constexpr uint32_t illegal_attr = 0x80020191;
inline constexpr uint32_t illegal_mode = 0x80020195;
inline constexpr uint32_t unknown_sema = 0x80020199;
inline constexpr uint32_t unknown_event_flag = 0x8002019A;
inline constexpr uint32_t unknown_mailbox = 0x8002019B;
inline constexpr uint32_t unknown_vpl = 0x8002019C;
inline constexpr uint32_t unknown_fpl = 0x8002019D;
inline constexpr uint32_t unknown_msg_pipe = 0x8002019E;
inline constexpr uint32_t sema_zero = 0x800201AD;      // count too low, or others wait
inline constexpr uint32_t sema_overflow = 0x800201AE;
inline constexpr uint32_t event_flag_poll_failed = 0x800201AF;
inline constexpr uint32_t event_flag_no_multiple_waits = 0x800201B0;
inline constexpr uint32_t event_flag_illegal_pattern = 0x800201B1;
inline constexpr uint32_t mailbox_no_message = 0x800201B2;
inline constexpr uint32_t msg_pipe_full = 0x800201B3;
inline constexpr uint32_t msg_pipe_empty = 0x800201B4;
inline constexpr uint32_t illegal_memory_size = 0x800201B7;  // a fixed pool of no blocks or of 0-byte blocks
inline constexpr uint32_t illegal_size = 0x800201BC;         // a message larger than its pipe
inline constexpr uint32_t illegal_count = 0x800201BD;
inline constexpr uint32_t unknown_mutex = 0x800201C3;
inline constexpr uint32_t mutex_locked = 0x800201C4;
inline constexpr uint32_t mutex_unlocked = 0x800201C5;       // not locked by the caller
inline constexpr uint32_t mutex_unlock_underflow = 0x800201C7;
inline constexpr uint32_t mutex_recursive_not_allowed = 0x800201C8;
inline constexpr uint32_t illegal_address = 0x800200D3;      // a message range outside guest memory

}  // namespace halvard::sync_error
