#pragma once
// The guest kernel: every guest thread with its saved CPU state, the objects threads wait on,
// the memory partition, the virtual clock, vblanks, interrupts, callbacks and guest calls.
// All guest threads run on the host's main thread, one at a time, in the runtime's one CPU
// context; the kernel swaps whole contexts in and out of it. Nothing here is locked.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/kernel/kernel_errors.h"
#include "kit/kernel/sync_objects.h"
#include "kit/kernel/wait_state.h"
#include "runtime/allegrex_context.h"

namespace corvane {
class Runtime;
}

namespace halvard {

// Fixed guest addresses of the kernel's host functions, reached by returning through ra.
inline constexpr uint32_t thread_exit_address = 0x08800000;
inline constexpr uint32_t interrupt_return_address = 0x08800004;
inline constexpr uint32_t idle_address = 0x08800008;
inline constexpr uint32_t guest_call_return_address = 0x0880000C;
inline constexpr uint32_t interrupt_stack_top = 0x081FFFC0;
// A firing virtual timer's schedule and value (u64 each) for its handler.
inline constexpr uint32_t vtimer_schedule_address = 0x08180000;
inline constexpr uint32_t vtimer_value_address = 0x08180008;

inline constexpr uint32_t thread_attr_no_stack_fill = 0x00100000;

// The most live kernel objects of one kind that take no memory of their own in the guest's
// partition, or only a little: semaphores, event flags, mutexes (lightweight ones among
// them), mailboxes, callbacks, virtual timers, message pipes and variable and fixed pools.
// The PSP's kernel runs out of its own memory after a few thousand objects, far more than
// a game keeps; a create beyond the limit answers kernel_error::no_memory, so a guest that
// creates without end cannot grow the host's memory without end either.
inline constexpr size_t kernel_object_limit = 4096;
inline bool kernel_objects_full(size_t live) { return live >= kernel_object_limit; }

inline constexpr uint64_t vtimer_no_schedule = ~uint64_t{0};

struct Thread {
    int32_t id = 0;
    std::string name;
    uint32_t entry = 0;
    uint32_t priority = 0;          // 1..127, lower runs first
    uint32_t initial_priority = 0;  // start_thread copies it back into priority
    uint32_t attributes = 0;
    uint32_t stack_size = 0;        // a multiple of 256
    uint32_t stack_base = 0;
    uint32_t context_area = 0;      // stack top - 256; k0 points at it
    uint32_t gp = 0;
    int32_t stack_block = 0;        // 0 = none
    ThreadStatus status = ThreadStatus::dormant;
    corvane::AllegrexContext context{};
    WaitState wait;
    int32_t exit_status = 0;
    int32_t wakeup_count = 0;
    uint64_t ready_sequence = 0;
    bool suspended = false;
};

// A guest call to make in interrupt context.
struct InterruptCall {
    uint32_t handler = 0;
    std::array<uint32_t, 8> args{};
    uint32_t argc = 0;
    std::function<void(uint32_t)> completion;  // may be empty; given the handler's v0
    // Run just before the handler starts, so values the handler reads from guest memory
    // belong to this call and not to one queued after it.
    std::function<void()> on_start;
};

struct VTimer {
    std::string name;
    bool active = false;
    uint64_t base = 0;         // now_us when last started
    uint64_t accumulated = 0;  // counted before the last start
    uint64_t schedule = 0;     // value at which the handler runs next; all ones = none
    uint32_t handler = 0;      // 0 = no handler
    uint32_t common = 0;
};

struct Callback {
    std::string name;
    uint32_t handler = 0;
    uint32_t common = 0;
    int32_t owner = 0;
    uint32_t notify_count = 0;
    uint32_t notify_arg = 0;
    bool notified = false;
};

struct SubInterruptHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
    bool enabled = false;
};

struct GuestCallFrame {
    uint32_t return_address = 0;
    std::function<void(corvane::AllegrexContext&, uint32_t)> completion;
};

struct MemoryBlock {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;  // a multiple of 256
};

struct FreeRange {
    uint32_t address = 0;
    uint32_t size = 0;
};

// Real time as the kernel sees it; tests replace both to drive pacing and busy time.
struct HostClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
    HostClock();
};

class Kernel {
public:
    // Members in the kernel's documented order; other modules read several directly.
    std::map<int32_t, Semaphore> semaphores;
    std::map<int32_t, EventFlag> event_flags;
    std::map<int32_t, Mutex> mutexes;
    std::map<int32_t, Mailbox> mailboxes;
    std::map<int32_t, Callback> callbacks;
    std::map<int32_t, VTimer> vtimers;
    std::map<int32_t, std::map<int32_t, SubInterruptHandler>> interrupt_handlers;
    corvane::Runtime* runtime = nullptr;
    uint32_t gp = 0;
    corvane::AllegrexContext thread_template{};
    uint64_t idle_vblanks = 0;
    int32_t next_uid = 256;
    int32_t current_thread = 0;
    uint64_t ready_counter = 1;
    std::map<int32_t, std::unique_ptr<Thread>> threads;
    uint64_t now_us = 0;
    uint64_t block_count = 0;
    int32_t busy_thread = 0;
    uint64_t busy_block_count = 0;
    int64_t busy_since = 0;
    std::optional<bool> paced;
    bool pacing_anchored = false;
    bool pacing_fast = false;
    int64_t pacing_real_anchor = 0;
    uint64_t pacing_virtual_anchor = 0;
    std::function<void(std::chrono::steady_clock::time_point)> pace_hook;
    std::function<void(corvane::AllegrexContext&)> schedule_hook;
    // Called every few thousand dispatches and at every step of the idle wait: the host pumps its
    // events from here while the guest does not flip (a quit or a closed window must still land).
    std::function<void()> heartbeat_hook;
    uint64_t next_vblank_us = 16683;
    uint64_t last_vblank_us = 0;
    uint64_t vblank_period_us = 16683;
    uint64_t vblank_count = 0;
    bool dispatch_enabled = true;
    bool interrupts_enabled = true;
    std::map<int32_t, MemoryBlock> blocks;
    std::vector<FreeRange> free_list;
    std::map<int32_t, std::vector<GuestCallFrame>> guest_calls;
    std::vector<std::function<void()>> vblank_listeners;
    std::deque<InterruptCall> pending_interrupts;
    bool in_interrupt = false;
    bool interrupt_from_idle = false;
    corvane::AllegrexContext interrupted_context{};
    std::function<void(uint32_t)> interrupt_completion;
    HostClock host_clock;

    // Installation: partition above the image, the four host functions, the starvation hook.
    void install(corvane::Runtime& runtime, uint32_t gp, uint32_t image_top);

    // Threads.
    int32_t create_thread(const std::string& name, uint32_t entry, uint32_t priority,
                          uint32_t stack_size, uint32_t attributes, uint32_t gp);
    int32_t start_thread(corvane::AllegrexContext& context, int32_t uid, uint32_t arglen, uint32_t argp);
    // Throws corvane::Error when the partition has no room for the first thread's stack.
    void start_loader_thread(corvane::AllegrexContext& context, uint32_t entry, uint32_t unused = 0);
    void exit_current_thread(corvane::AllegrexContext& context, int32_t status, bool delete_thread);
    int32_t terminate_thread(corvane::AllegrexContext& context, int32_t uid, bool delete_thread);
    int32_t delete_thread(int32_t uid);
    int32_t change_priority(corvane::AllegrexContext& context, int32_t uid, uint32_t priority);
    Thread* find_thread(int32_t uid);
    const Thread* find_thread(int32_t uid) const;
    uint32_t prepare_thread_stack(Thread& thread);

    // Memory partition.
    int32_t allocate_block(const std::string& name, uint32_t type, uint32_t size, uint32_t address_or_alignment);
    const MemoryBlock* find_block(int32_t uid) const;
    int32_t free_block(int32_t uid);
    uint32_t free_memory() const;
    uint32_t largest_free_memory() const;

    // Scheduler and virtual time.
    void finish(corvane::AllegrexContext& context, uint32_t value);
    void finish64(corvane::AllegrexContext& context, uint64_t value);
    void schedule(corvane::AllegrexContext& context);
    void on_starvation(corvane::AllegrexContext& context);
    Thread* best_ready_thread();
    void make_ready(Thread& thread);
    void save_current(const corvane::AllegrexContext& context, ThreadStatus status);
    void switch_to(corvane::AllegrexContext& context, Thread& thread);
    std::optional<uint64_t> next_event_us() const;
    void advance_clock(uint64_t time);
    bool pace_to_real_time(uint64_t before);
    void charge_busy_time();
    std::string describe_threads() const;

    // Waits. block answers whether the thread now waits; a refused wait (v0 0x800201A7)
    // leaves no trace: the caller's entry is withdrawn from the object's queue and a host
    // wait's cancel action runs.
    bool block(corvane::AllegrexContext& context, const WaitState& wait, uint32_t value);
    void delay_current(corvane::AllegrexContext& context, uint64_t microseconds, uint32_t value);
    void wait_host(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                   std::function<std::optional<uint32_t>(bool timed_out)> poll, bool sleep_real_time,
                   std::function<void()> cancel = {});
    // The same wait for a guest call whose timeout is the guest's u32 of microseconds at
    // timeout_address (0 = none): read now, and written back with the time left however
    // the wait ends (answered, released, timed out: 0), as a queued wait's is.
    void wait_host_guest_timeout(corvane::AllegrexContext& context, uint32_t timeout_address,
                                 std::function<std::optional<uint32_t>(bool timed_out)> poll, bool sleep_real_time,
                                 std::function<void()> cancel = {});
    // Polls thread uid's host wait now, as the timer pass does (`due`: its deadline has
    // passed), and ends the wait when the poll answers; answers whether it ended. An object
    // whose change completes a waiter's request calls it, so the wait ends at that moment.
    bool poll_host_wait(int32_t uid, bool due = false);
    void wake(Thread& thread, uint32_t value);
    void remove_waiter(Thread& thread);
    // Takes every entry of uid out of the queue of the object (type, uid); other types do nothing.
    void withdraw_waiter(uint32_t type, int32_t object, int32_t uid);
    void finish_wait_timeout(Thread& thread);
    void cancel_waiters(std::deque<int>& waiters, uint32_t value);
    // The common end of every wait: time left written back, v0 when given, made ready.
    void end_wait(Thread& thread, std::optional<uint32_t> value);
    void release_semaphore_waiters(int32_t uid);
    void release_event_flag_waiters(int32_t uid);
    void release_mutex_waiters(int32_t uid);
    void release_mailbox_waiters(int32_t uid);
    static bool event_flag_matches(uint32_t pattern, uint32_t bits, uint32_t mode);

    // Timer pass, vblank, interrupts, callbacks, guest calls, virtual timers.
    void process_timers();
    void on_vblank();
    void queue_interrupt(InterruptCall call);
    bool begin_pending_interrupt(corvane::AllegrexContext& context);
    void interrupt_return_stub(corvane::AllegrexContext& context);
    void notify_callback(int32_t uid, uint32_t arg);
    bool deliver_callbacks();
    void call_guest(corvane::AllegrexContext& context, uint32_t target, const std::array<uint32_t, 8>& args,
                    std::function<void(corvane::AllegrexContext&, uint32_t)> completion, uint32_t argc);
    void guest_call_return_stub(corvane::AllegrexContext& context);
    void thread_exit_stub(corvane::AllegrexContext& context);
    void idle_stub(corvane::AllegrexContext& context);
    uint64_t vtimer_value(const VTimer& timer) const;

private:
    WaiterQueue* waiter_queue(uint32_t type, int32_t object);
    bool waits_on(const Thread* thread, uint32_t type, int32_t object) const;
    void process_waits();
    void fire_virtual_timers();
    void run_cancel(Thread& thread);
    void begin_host_wait(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                         uint32_t timeout_address, std::function<std::optional<uint32_t>(bool)> poll,
                         bool sleep_real_time, std::function<void()> cancel);
    int64_t host_now_ns() const;
};

// The process's one kernel, built on first use.
Kernel& kernel();

// Tests only: replaces the kernel with a fresh one (threads, objects, partition, clock and
// hooks all gone). The runtime's starvation hook and the four host functions keep routing to
// kernel(), so a test re-installs the kernel into its own runtime afterwards.
void reset_kernel_for_tests();

}  // namespace halvard
