// Putting the calling thread into a wait, and the shared wakers that end waits.

#include <algorithm>
#include <string>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_switches.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;

}  // namespace

// Parks the calling thread until an object, a deadline or a host condition lets it go on, and
// holds the wakers that hand over what it waited for. block saves the registers as if the call had
// already returned, then gives up the CPU; a waker later edits only that saved copy and calls
// end_wait or make_ready. Host waits have no queue here and are instead asked through their poll
// by the timer pass. Resetting the wait is the last step of any ending, so queue removal, cancel
// and result writes must come before it.
WaiterQueue* Kernel::waiter_queue(uint32_t type, int32_t object) {
    switch (type) {
    case WaitType::sema: {
        auto it = semaphores.find(object);
        return it == semaphores.end() ? nullptr : &it->second.waiters;
    }
    case WaitType::eventflag: {
        auto it = event_flags.find(object);
        return it == event_flags.end() ? nullptr : &it->second.waiters;
    }
    case WaitType::mutex: {
        auto it = mutexes.find(object);
        return it == mutexes.end() ? nullptr : &it->second.waiters;
    }
    case WaitType::mailbox: {
        auto it = mailboxes.find(object);
        return it == mailboxes.end() ? nullptr : &it->second.waiters;
    }
    default:
        return nullptr;
    }
}

// A release serves only a thread that waits on that very object.
bool Kernel::waits_on(const Thread* thread, uint32_t type, int32_t object) const {
    // The status has to be tested as well, because a terminated thread keeps its old wait fields
    // while being dormant.
    return thread != nullptr && thread->status == ThreadStatus::waiting && thread->wait.type == type &&
           thread->wait.object == object;
}

// Removes each occurrence of the uid. Types without a queue and objects that no longer exist are
// passed over.
void Kernel::withdraw_waiter(uint32_t type, int32_t object, int32_t uid) {
    if (WaiterQueue* queue = waiter_queue(type, object))
        queue->erase(std::remove(queue->begin(), queue->end(), uid), queue->end());
}

// The field is emptied before the call, so a cancel that leads back here for the same thread
// cannot run twice.
void Kernel::run_cancel(Thread& thread) {
    if (std::function<void()> cancel = std::exchange(thread.wait.cancel, {}))
        cancel();
}

// Returns true once the thread is parked, and by then the context may already hold another
// thread's registers, so callers must not write results into it afterwards. False means no wait
// began and v0 holds illegal_context.
bool Kernel::block(corvane::AllegrexContext& context, const WaitState& wait, uint32_t value) {
    Thread* self = find_thread(current_thread);
    if (self == nullptr || in_interrupt) {
        // The caller may already have queued itself: leave nothing behind.
        withdraw_waiter(wait.type, wait.object, current_thread);
        if (wait.cancel)
            wait.cancel();
        context.gpr[reg::v0] = kernel_error::illegal_context;
        return false;
    }
    std::optional<uint64_t> deadline = wait.deadline;
    // The guest's word takes precedence over a deadline set by the caller: at 10000 with 5000 in
    // memory, the wait ends at 15000.
    if (wait.timeout_address != 0)
        deadline = now_us + runtime->memory.load32(wait.timeout_address);

    // Tells charge_busy_time that the thread gave up the CPU, which restarts its busy measurement.
    ++block_count;
    self->wait = wait;
    self->wait.deadline = deadline;
    self->context = context;
    // This is what the call returns if the waker supplies no value of its own, as when a delay
    // runs out.
    self->context.gpr[reg::v0] = value;
    self->context.pc = context.gpr[reg::ra];
    self->status = ThreadStatus::waiting;
    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("block uid=" + std::to_string(self->id) + " name=" + self->name +
                                    " wait=" + wait_type_name(wait.type) + " object=" + std::to_string(wait.object));
    current_thread = 0;
    schedule(context);
    return true;
}

// At least 1 us, so that even a zero delay has a deadline ahead of now_us. Otherwise the first
// timer pass in schedule would end it at once, before the clock had moved.
void Kernel::delay_current(corvane::AllegrexContext& context, uint64_t microseconds, uint32_t value) {
    WaitState wait;
    wait.type = WaitType::delay;
    wait.deadline = now_us + std::max<uint64_t>(microseconds, 1);
    block(context, wait, value);
}

void Kernel::wait_host(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                       std::function<std::optional<uint32_t>(bool)> poll, bool sleep_real_time,
                       std::function<void()> cancel) {
    begin_host_wait(context, timeout_us, 0, std::move(poll), sleep_real_time, std::move(cancel));
}

// Address 0 means waiting without limit, whereas an address holding 0 means not waiting at all.
void Kernel::wait_host_guest_timeout(corvane::AllegrexContext& context, uint32_t timeout_address,
                                     std::function<std::optional<uint32_t>(bool)> poll, bool sleep_real_time,
                                     std::function<void()> cancel) {
    std::optional<uint64_t> timeout_us;
    if (timeout_address != 0)
        timeout_us = runtime->memory.load32(timeout_address);
    begin_host_wait(context, timeout_us, timeout_address, std::move(poll), sleep_real_time, std::move(cancel));
}

// With a timeout address the wait keeps it, so that end_wait writes the time left back
// whichever way the wait ends; an answer before any wait leaves the word as it was, and a
// zero timeout's word already holds what is left.
void Kernel::begin_host_wait(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                             uint32_t timeout_address, std::function<std::optional<uint32_t>(bool)> poll,
                             bool sleep_real_time, std::function<void()> cancel) {
    // Asks once before parking, so a condition already met costs no wait. finish may still switch
    // to a more urgent thread.
    if (std::optional<uint32_t> answer = poll(false)) {
        finish(context, *answer);
        return;
    }
    if (timeout_us && *timeout_us == 0) {
        // The second poll is told that time is up and may still answer. cancel runs only if it
        // does not, because an answer means the request was used up.
        std::optional<uint32_t> answer = poll(true);
        if (!answer && cancel)
            cancel();
        finish(context, answer.value_or(kernel_error::wait_timeout));
        return;
    }
    WaitState wait;
    wait.type = WaitType::host;
    if (timeout_us)
        wait.deadline = now_us + *timeout_us;
    wait.timeout_address = timeout_address;
    wait.poll = std::move(poll);
    wait.sleep_real_time = sleep_real_time;
    wait.cancel = std::move(cancel);
    // The 0 is only a placeholder: poll_host_wait ends the wait with the poll's answer or with
    // wait_timeout.
    block(context, wait, 0);
}

// True only if this call ended the wait. The uid is passed instead of a reference because the poll
// may delete the thread.
bool Kernel::poll_host_wait(int32_t uid, bool due) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr || thread->status != ThreadStatus::waiting || thread->wait.type != WaitType::host)
        return false;
    // The poll runs from a local so that whatever it calls cannot destroy it mid-call, and
    // a poll that is already running (its own calls changed the object) is not run again.
    std::function<std::optional<uint32_t>(bool)> poll = std::move(thread->wait.poll);
    // An empty poll means one is already running further up the call chain. Before the deadline
    // there is nothing to do; at the deadline the wait times out without an answer.
    if (!poll && !due)
        return false;
    const std::optional<uint32_t> answer = poll ? poll(due) : std::nullopt;
    // Looked up afresh, as the earlier pointer may dangle after the poll.
    Thread* after = find_thread(uid);
    if (after == nullptr || after->status != ThreadStatus::waiting || after->wait.type != WaitType::host)
        return false;  // the poll's own calls ended this wait
    if (answer) {
        end_wait(*after, *answer);
        return true;
    }
    if (due) {
        // Must precede end_wait, which resets the wait and would drop the cancel unrun.
        run_cancel(*after);
        end_wait(*after, kernel_error::wait_timeout);
        return true;
    }
    // Puts the poll back for the next timer pass, unless the field has been filled in the
    // meantime.
    if (!after->wait.poll)
        after->wait.poll = std::move(poll);
    return false;
}

// Leaves the object's queue alone, so the caller has to take the uid out. Without a value the
// saved v0 stays as block set it. With a deadline of 15000, ending at 12000 writes back 3000; a
// deadline already passed writes 0.
void Kernel::end_wait(Thread& thread, std::optional<uint32_t> value) {
    if (thread.wait.timeout_address != 0 && thread.wait.deadline) {
        const uint64_t deadline = *thread.wait.deadline;
        const uint64_t left = deadline > now_us ? deadline - now_us : 0;
        runtime->memory.store32(thread.wait.timeout_address, static_cast<uint32_t>(left));
    }
    if (value)
        thread.context.gpr[reg::v0] = *value;
    make_ready(thread);
}

// Leaves the thread marked as waiting; the caller must then end the wait or change the status. The
// uid goes out of the queue before the release calls, or the leaver itself could be served.
void Kernel::remove_waiter(Thread& thread) {
    if (thread.wait.type == WaitType::host) {
        run_cancel(thread);
        return;
    }
    withdraw_waiter(thread.wait.type, thread.wait.object, thread.id);
    // A waiter behind the one that left may now be served: a count it was queued behind,
    // bits the leaver would have cleared, a lock it was waiting its turn for.
    switch (thread.wait.type) {
    case WaitType::sema:
        // With a count of 1, a front waiter wanting 3 holds up one wanting 1; once the front one
        // leaves, the other is served here.
        release_semaphore_waiters(thread.wait.object);
        break;
    case WaitType::eventflag:
        release_event_flag_waiters(thread.wait.object);
        break;
    case WaitType::mutex:
        release_mutex_waiters(thread.wait.object);
        break;
    default:
        break;
    }
}

// The removal comes first because it reads the wait's type and object, which end_wait clears.
void Kernel::wake(Thread& thread, uint32_t value) {
    remove_waiter(thread);
    end_wait(thread, value);
}

// Running out is the normal end of a delay, so its v0 and memory are left alone. Any other type
// leaves its queue, reports no time left and returns wait_timeout.
void Kernel::finish_wait_timeout(Thread& thread) {
    if (thread.wait.type != WaitType::delay) {
        remove_waiter(thread);
        if (thread.wait.timeout_address != 0)
            runtime->memory.store32(thread.wait.timeout_address, 0);
        thread.context.gpr[reg::v0] = kernel_error::wait_timeout;
    }
    make_ready(thread);
}

// Ends the waits with the given value without granting the object to anyone. The queue is cleared
// only after the walk, which end_wait does not disturb.
void Kernel::cancel_waiters(std::deque<int>& waiters, uint32_t value) {
    for (int uid : waiters) {
        Thread* thread = find_thread(uid);
        if (thread != nullptr && thread->status == ThreadStatus::waiting)
            end_wait(*thread, value);
    }
    waiters.clear();
}

// Serves strictly in queue order. With a count of 2 and waiters wanting 1, 3 and 1, the first
// leaves a count of 1, the second stops the loop, and the third stays although 1 would be enough
// for it.
void Kernel::release_semaphore_waiters(int32_t uid) {
    auto it = semaphores.find(uid);
    if (it == semaphores.end())
        return;
    Semaphore& sema = it->second;
    while (!sema.waiters.empty()) {
        Thread* thread = find_thread(sema.waiters.front());
        if (!waits_on(thread, WaitType::sema, uid)) {
            sema.waiters.pop_front();
            continue;
        }
        const int32_t wanted = static_cast<int32_t>(thread->wait.value);
        if (sema.count < wanted)
            break;
        sema.count -= wanted;
        sema.waiters.pop_front();
        end_wait(*thread, 0);
    }
}

// Mode bit 0x01 asks for any of the bits, otherwise all are needed: pattern 0x5 against bits 0x3
// matches in the first case but not in the second.
bool Kernel::event_flag_matches(uint32_t pattern, uint32_t bits, uint32_t mode) {
    if (mode & 0x01)
        return (pattern & bits) != 0;
    return (pattern & bits) == bits;
}

// Unlike the semaphore release, a waiter that does not match is stepped over and those behind it
// are still tried.
void Kernel::release_event_flag_waiters(int32_t uid) {
    auto it = event_flags.find(uid);
    if (it == event_flags.end())
        return;
    EventFlag& flag = it->second;
    for (auto entry = flag.waiters.begin(); entry != flag.waiters.end();) {
        Thread* thread = find_thread(*entry);
        if (!waits_on(thread, WaitType::eventflag, uid)) {
            entry = flag.waiters.erase(entry);
            continue;
        }
        const WaitState& wait = thread->wait;
        if (!event_flag_matches(flag.pattern, wait.value, wait.mode)) {
            ++entry;
            continue;
        }
        // Stored before the clearing below, so the thread sees the pattern that released it.
        if (wait.result_address != 0)
            runtime->memory.store32(wait.result_address, flag.pattern);
        // Clearing takes effect for the waiters still to come. From pattern 0x3, a waiter on 0x1
        // with mode 0x20 leaves 0x2, so a second waiter on 0x1 stays queued. If both mode bits are
        // set, the full clear wins.
        if (wait.mode & 0x10)
            flag.pattern = 0;
        else if (wait.mode & 0x20)
            flag.pattern &= ~wait.value;
        entry = flag.waiters.erase(entry);
        // Comes last because it resets the wait that the reference above still points into.
        end_wait(*thread, 0);
    }
}

// Ownership passes straight to the next waiter, so no other thread can take the lock in between.
// The count becomes the lock count it asked for, and once that is nonzero the loop ends.
void Kernel::release_mutex_waiters(int32_t uid) {
    auto it = mutexes.find(uid);
    if (it == mutexes.end())
        return;
    Mutex& mutex = it->second;
    while (mutex.count == 0 && !mutex.waiters.empty()) {
        Thread* thread = find_thread(mutex.waiters.front());
        mutex.waiters.pop_front();
        if (!waits_on(thread, WaitType::mutex, uid))
            continue;
        mutex.owner = thread->id;
        mutex.count = static_cast<int32_t>(thread->wait.value);
        end_wait(*thread, 0);
    }
}

// Pairs the oldest message with the oldest waiter until either runs out.
void Kernel::release_mailbox_waiters(int32_t uid) {
    auto it = mailboxes.find(uid);
    if (it == mailboxes.end())
        return;
    Mailbox& box = it->second;
    while (!box.waiters.empty() && !box.messages.empty()) {
        Thread* thread = find_thread(box.waiters.front());
        box.waiters.pop_front();
        if (!waits_on(thread, WaitType::mailbox, uid))
            continue;
        // Taken only after the waiter has proved valid, so a stale queue entry does not use up a
        // message.
        const uint32_t message = box.messages.front();
        box.messages.pop_front();
        if (thread->wait.result_address != 0)
            runtime->memory.store32(thread->wait.result_address, message);
        end_wait(*thread, 0);
    }
}

}  // namespace halvard
