#pragma once
// Small pieces that every synchronisation module of the thread manager shares:
// argument registers, the HLE return, lookups by uid, the queue waits and deletes
// of the kernel's records, and the optional guest words that calls write back.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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

// The record of uid in a table keyed by uid, or null.
template <class Table>
auto* find_in(Table& table, int32_t uid) {
    auto it = table.find(uid);
    return it == table.end() ? nullptr : &it->second;
}

// The object a call names, or null with v0 set to the call's unknown-object error.
template <class Object>
Object* found_or_refuse(Object* object, corvane::AllegrexContext& ctx, uint32_t unknown_error) {
    if (object == nullptr)
        finish(ctx, unknown_error);
    return object;
}

// Wakes the waiters of a kernel-queued record with wait_deleted and drops the record.
template <class Table>
void drop_queued(Table& table, int32_t uid, WaiterQueue& waiters) {
    kernel().cancel_waiters(waiters, kernel_error::wait_deleted);
    table.erase(uid);
}

// The delete call of a kernel-queued record: its waiters wake with wait_deleted.
template <class Table>
void delete_queued(Table& table, corvane::AllegrexContext& ctx, uint32_t unknown_error) {
    const int32_t uid = arg_i32(ctx, 0);
    auto* object = found_or_refuse(find_in(table, uid), ctx, unknown_error);
    if (object == nullptr)
        return;
    drop_queued(table, uid, object->waiters);
    finish(ctx, 0);
}

// What a host wait's poll answers before its own test: wait_deleted once its object is
// gone, wait_cancelled once a cancel came after the wait began, nothing while it stands.
template <class Object, class Cancellations>
std::optional<uint32_t> wait_ended(const Object* now, Cancellations cancellations, uint64_t generation) {
    if (now == nullptr)
        return kernel_error::wait_deleted;
    if (cancellations(*now) != generation)
        return kernel_error::wait_cancelled;
    return std::nullopt;
}

// What a cancel or a hand-over decided for one host wait before its thread polls again.
// The waiter holds it, so a delete of the object that comes later changes neither.
struct WaitMark {
    bool cancelled = false;
    std::optional<uint32_t> handed;  // a fixed pool's block given to the waiter
    int32_t thread = 0;              // the waiting thread's uid
};
using WaitMarks = std::map<uint64_t, std::shared_ptr<WaitMark>>;  // by ticket

// The mark of the calling thread's wait about to begin.
inline std::shared_ptr<WaitMark> add_mark(WaitMarks& marks, uint64_t ticket) {
    auto mark = std::make_shared<WaitMark>();
    mark->thread = kernel().current_thread;
    return marks[ticket] = mark;
}

// The waiting threads of `marks` in their queue's order: the order of their tickets.
inline std::vector<int32_t> marked_threads(const WaitMarks& marks) {
    std::vector<int32_t> threads;
    for (const auto& entry : marks)
        threads.push_back(entry.second->thread);
    return threads;
}

// Polls the waits of `marks` now, in thread-uid order as the timer pass does, and again
// while one ends: a change to the object completes its waiters' requests at that moment
// (and one waiter served may complete the next), so nothing that comes after, a delete,
// a cancel or a release, finds a served waiter still waiting. The caller's own mark is
// passed over, as its thread is not waiting yet.
inline void settle_marks(const WaitMarks& marks) {
    for (bool ended = true; ended;) {
        ended = false;
        std::vector<int32_t> threads = marked_threads(marks);
        std::sort(threads.begin(), threads.end());
        threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
        for (int32_t uid : threads)
            ended = kernel().poll_host_wait(uid) || ended;
    }
}

// Marks every wait of `marks` cancelled and answers their threads in queue order, for
// end_waits once the object has changed.
inline std::vector<int32_t> cancel_marks(WaitMarks& marks) {
    std::vector<int32_t> threads = marked_threads(marks);
    for (auto& entry : marks)
        entry.second->cancelled = true;
    marks.clear();
    return threads;
}

// Ends at once, in the order given, the waits that a cancel or a delete decided, through
// each waiter's own poll (the path a completed transfer ends by), which answers what ended
// it. Nothing is left waiting for a later timer pass: a release that comes before a waiter
// runs finds it ready with its answer, and the caller's finish switches to a better waiter.
inline void end_waits(const std::vector<int32_t>& threads) {
    for (int32_t uid : threads)
        kernel().poll_host_wait(uid);
}

// A wait on the kernel-queued record uid, its timeout given by guest address.
inline WaitState queue_wait(uint32_t type, int32_t uid, uint32_t timeout_address) {
    WaitState wait;
    wait.type = type;
    wait.object = uid;
    wait.timeout_address = timeout_address;
    return wait;
}

// Queues the calling thread behind the record's waiters and blocks it; answers whether it waits.
inline bool queue_and_block(corvane::AllegrexContext& ctx, WaiterQueue& waiters, const WaitState& wait) {
    Kernel& k = kernel();
    waiters.push_back(k.current_thread);
    return k.block(ctx, wait, 0);
}

// Guest words given by address, 0 meaning none.
inline void store_if(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0)
        memory.store32(address, value);
}

}  // namespace halvard::sync
