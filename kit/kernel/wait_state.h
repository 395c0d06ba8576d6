#pragma once
// What a guest thread is doing and, while it waits, what it waits for.

#include <cstdint>
#include <functional>
#include <optional>

namespace halvard {

enum class ThreadStatus : uint32_t {
    dormant = 0,
    ready = 1,
    running = 2,
    waiting = 3,
    dead = 4,
};

// "dormant", "ready", ... and "?" for a value outside the enumeration.
const char* thread_status_name(ThreadStatus status);

// Values of WaitState::type.
struct WaitType {
    enum : uint32_t {
        none = 0,
        delay = 1,       // its deadline only
        sleep = 2,       // sceKernelWakeupThread
        sema = 3,
        eventflag = 4,
        mutex = 5,
        mailbox = 6,
        vblank = 7,      // object = vblanks still to wait
        thread_end = 8,  // object = the thread waited for
        host = 9,        // a host condition polled by the scheduler
    };
};

// "none", "delay", ... and "?" beyond 9.
const char* wait_type_name(uint32_t type);

struct WaitState {
    uint32_t type = WaitType::none;
    int32_t object = 0;
    uint32_t value = 0;           // wanted semaphore count, event-flag bits, mutex lock count
    uint32_t mode = 0;            // event-flag wait mode
    uint32_t result_address = 0;  // where a release writes its result; 0 = none
    uint32_t timeout_address = 0; // guest u32 of microseconds, written back with the time left
    std::optional<uint64_t> deadline;
    // Host waits only: answers the v0 that ends the wait, or nothing to keep waiting.
    std::function<std::optional<uint32_t>(bool timed_out)> poll;
    // Host waits only: while pacing is off, advancing the clock sleeps up to 1 ms of real time.
    bool sleep_real_time = false;
    // Host waits only: withdraws what the waiting call queued (a pipe request, a pool ticket).
    // Run exactly once when the wait ends without its poll having answered: released,
    // terminated, refused, or timed out with an empty answer.
    std::function<void()> cancel;
};

}  // namespace halvard
