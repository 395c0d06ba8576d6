#pragma once
// The kernel-owned synchronisation records. The thread manager's functions create and change
// them; the kernel's wakers hand their state to the waiting threads.

#include <cstdint>
#include <deque>
#include <string>

namespace halvard {

// Thread uids, appended at the back and served from the front (first come, first served).
using WaiterQueue = std::deque<int>;

struct Semaphore {
    std::string name;
    uint32_t attr = 0;  // stored, never consulted
    int32_t count = 0;
    int32_t max = 0;
    WaiterQueue waiters;
};

struct EventFlag {
    std::string name;
    uint32_t attr = 0;  // 0x200: several threads may wait at once
    uint32_t pattern = 0;
    WaiterQueue waiters;
    uint32_t initial = 0;
};

struct Mutex {
    std::string name;
    uint32_t attr = 0;  // 0x200: recursive locking
    int32_t owner = 0;  // thread uid, 0 when none
    int32_t count = 0;  // lock count, 0 = unlocked
    WaiterQueue waiters;
};

struct Mailbox {
    std::string name;
    uint32_t attr = 0;
    std::deque<uint32_t> messages;  // guest message addresses in send order
    WaiterQueue waiters;
};

}  // namespace halvard
