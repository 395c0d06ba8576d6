// Mutexes and lightweight mutexes of the thread manager. Both kinds are kernel mutex
// records; a lightweight mutex is found through its work area, which these calls keep
// as a mirror of the lock. Ownership passes at an unlock straight to the first waiter.

#include <optional>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/mutexes.h"
#include "kit/hle/sync_errors.h"
#include "kit/hle/sync_helpers.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using sync::arg;
using sync::arg_i32;
using sync::finish;

constexpr uint32_t attr_recursive = 0x200;
constexpr uint32_t address_mask = 0x1FFFFFFF;

Mutex* find_mutex(int32_t uid) { return sync::find_in(kernel().mutexes, uid); }

// The lock decision of every lock call: v0 when it is settled now, nothing when another
// thread holds the mutex.
std::optional<uint32_t> try_lock(Mutex& mutex, int32_t n) {
    const int32_t caller = kernel().current_thread;
    if (n < 1)
        return sync_error::illegal_count;
    if (mutex.count == 0) {
        mutex.owner = caller;
        mutex.count = n;
        return 0u;
    }
    if (mutex.owner == caller) {
        if ((mutex.attr & attr_recursive) == 0)
            return sync_error::mutex_recursive_not_allowed;
        // 32-bit arithmetic that wraps as the guest's does.
        mutex.count = static_cast<int32_t>(static_cast<uint32_t>(mutex.count) + static_cast<uint32_t>(n));
        return 0u;
    }
    return std::nullopt;
}

// Puts the caller into the mutex's queue and makes it wait; answers whether it waits.
bool wait_for(Mutex& mutex, int32_t uid, int32_t n, uint32_t timeout_address, AllegrexContext& ctx) {
    WaitState wait = sync::queue_wait(WaitType::mutex, uid, timeout_address);
    wait.value = static_cast<uint32_t>(n);
    return sync::queue_and_block(ctx, mutex.waiters, wait);
}

// The unlock of n that both kinds share; answers v0. Only a mutex (not a lightweight one)
// insists that the caller owns it. At a count of 0 ownership passes to the first waiter.
uint32_t unlock(Mutex& mutex, int32_t uid, int32_t n, bool owner_only) {
    if (n <= 0)
        return sync_error::illegal_count;
    if (owner_only && (mutex.count == 0 || mutex.owner != kernel().current_thread))
        return sync_error::mutex_unlocked;
    if (n > mutex.count)
        return sync_error::mutex_unlock_underflow;
    mutex.count -= n;
    if (mutex.count == 0) {
        mutex.owner = 0;
        kernel().release_mutex_waiters(uid);
    }
    return 0;
}

Mutex make_mutex(Runtime& rt, uint32_t name_address, uint32_t attr, int32_t n) {
    Mutex mutex;
    mutex.name = read_cstring(rt.memory, name_address, 32);
    mutex.attr = attr;
    mutex.owner = n > 0 ? kernel().current_thread : 0;
    mutex.count = n;
    return mutex;
}

void create_mutex(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (kernel_objects_full(k.mutexes.size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t uid = k.next_uid++;
    k.mutexes[uid] = make_mutex(rt, arg(ctx, 0), arg(ctx, 1), arg_i32(ctx, 2));
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_mutex(Runtime&, AllegrexContext& ctx) {
    sync::delete_queued(kernel().mutexes, ctx, sync_error::unknown_mutex);
}

void lock_mutex(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Mutex* mutex = sync::found_or_refuse(find_mutex(uid), ctx, sync_error::unknown_mutex);
    if (mutex == nullptr)
        return;
    if (std::optional<uint32_t> settled = try_lock(*mutex, arg_i32(ctx, 1))) {
        finish(ctx, *settled);
        return;
    }
    wait_for(*mutex, uid, arg_i32(ctx, 1), arg(ctx, 2), ctx);
}

void try_lock_mutex(Runtime&, AllegrexContext& ctx) {
    Mutex* mutex = sync::found_or_refuse(find_mutex(arg_i32(ctx, 0)), ctx, sync_error::unknown_mutex);
    if (mutex == nullptr)
        return;
    finish(ctx, try_lock(*mutex, arg_i32(ctx, 1)).value_or(sync_error::mutex_locked));
}

void unlock_mutex(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    const int32_t n = arg_i32(ctx, 1);
    Mutex* mutex = sync::found_or_refuse(find_mutex(uid), ctx, sync_error::unknown_mutex);
    if (mutex == nullptr)
        return;
    finish(ctx, unlock(*mutex, uid, n, true));
}

// Lightweight mutexes.

uint32_t index_key(uint32_t work_area) { return work_area & address_mask; }

// The work area's mutex and its uid, or null when either step of the lookup fails.
Mutex* find_lightweight(uint32_t work_area, int32_t* uid) {
    auto& index = lightweight_mutex_index();
    auto it = index.find(index_key(work_area));
    if (it == index.end())
        return nullptr;
    *uid = it->second;
    return find_mutex(it->second);
}

// The same, or null with v0 set, for the call that names the work area.
Mutex* named_lightweight(uint32_t work_area, int32_t* uid, AllegrexContext& ctx) {
    return sync::found_or_refuse(find_lightweight(work_area, uid), ctx, sync_error::unknown_mutex);
}

void write_lock_state(corvane::GuestMemory& memory, uint32_t work_area, const Mutex& mutex, uint32_t joining = 0) {
    memory.store32(work_area + 0, static_cast<uint32_t>(mutex.count));
    memory.store32(work_area + 4, static_cast<uint32_t>(mutex.owner));
    memory.store32(work_area + 12, static_cast<uint32_t>(mutex.waiters.size()) + joining);
}

void create_lw_mutex(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t work_area = arg(ctx, 0);
    Kernel& k = kernel();
    if (kernel_objects_full(k.mutexes.size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t uid = k.next_uid++;
    const Mutex& mutex = k.mutexes[uid] = make_mutex(rt, arg(ctx, 1), arg(ctx, 2), arg_i32(ctx, 3));
    lightweight_mutex_index()[index_key(work_area)] = uid;
    rt.memory.store32(work_area + 8, mutex.attr);
    rt.memory.store32(work_area + 16, static_cast<uint32_t>(uid));
    write_lock_state(rt.memory, work_area, mutex);
    finish(ctx, 0);
}

void delete_lw_mutex(Runtime&, AllegrexContext& ctx) {
    const uint32_t work_area = arg(ctx, 0);
    int32_t uid = 0;
    Mutex* mutex = named_lightweight(work_area, &uid, ctx);
    if (mutex == nullptr)
        return;
    sync::drop_queued(kernel().mutexes, uid, mutex->waiters);
    lightweight_mutex_index().erase(index_key(work_area));
    finish(ctx, 0);
}

void lock_lw_mutex(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t work_area = arg(ctx, 0);
    const int32_t n = arg_i32(ctx, 1);
    int32_t uid = 0;
    Mutex* mutex = named_lightweight(work_area, &uid, ctx);
    if (mutex == nullptr)
        return;
    if (std::optional<uint32_t> settled = try_lock(*mutex, n)) {
        if (*settled == 0)
            write_lock_state(rt.memory, work_area, *mutex);
        finish(ctx, *settled);
        return;
    }
    // The work area counts the caller among the waiters before it waits; a refused wait
    // has taken the caller out of the queue again, and the mirror follows.
    write_lock_state(rt.memory, work_area, *mutex, 1);
    if (!wait_for(*mutex, uid, n, arg(ctx, 2), ctx))
        write_lock_state(rt.memory, work_area, *mutex);
}

void unlock_lw_mutex(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t work_area = arg(ctx, 0);
    const int32_t n = arg_i32(ctx, 1);
    int32_t uid = 0;
    Mutex* mutex = named_lightweight(work_area, &uid, ctx);
    if (mutex == nullptr)
        return;
    // Any thread may unlock a lightweight mutex: the caller is not compared with the owner.
    const uint32_t result = unlock(*mutex, uid, n, false);
    if (result == 0)
        write_lock_state(rt.memory, work_area, *mutex);
    finish(ctx, result);
}

}  // namespace

std::map<uint32_t, int32_t>& lightweight_mutex_index() {
    static std::map<uint32_t, int32_t> index;
    return index;
}

void reset_lightweight_mutexes_for_tests() { lightweight_mutex_index().clear(); }

void register_mutexes(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateMutex", create_mutex);
    registrar.add(sync::threadman, "sceKernelDeleteMutex", delete_mutex);
    registrar.add(sync::threadman, "sceKernelLockMutex", lock_mutex);
    registrar.add(sync::threadman, "sceKernelTryLockMutex", try_lock_mutex);
    registrar.add(sync::threadman, "sceKernelUnlockMutex", unlock_mutex);
}

void register_lightweight_mutexes(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateLwMutex", create_lw_mutex);
    registrar.add(sync::threadman, "sceKernelDeleteLwMutex", delete_lw_mutex);
    registrar.add("Kernel_Library", "sceKernelLockLwMutex", lock_lw_mutex);
    registrar.add("Kernel_Library", "sceKernelLockLwMutexCB", lock_lw_mutex);
    registrar.add("Kernel_Library", "sceKernelUnlockLwMutex", unlock_lw_mutex);
}

}  // namespace halvard
