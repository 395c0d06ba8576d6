// Event flags of the thread manager. The records are the kernel's; a set wakes, in
// queue order, every waiter whose condition holds, each one's clearing applied before
// the next is tested.

#include <algorithm>
#include <array>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/sync_errors.h"
#include "kit/hle/sync_helpers.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::hex32;
using corvane::Runtime;
using sync::arg;
using sync::arg_i32;
using sync::finish;

// Without this bit in its attr, a flag refuses a further wait while one is already queued.
constexpr uint32_t attr_multiple_waits = 0x200;
// Checked in this code only as a permitted bit; its effect lies in Kernel::event_flag_matches,
// which is given the whole mode.
constexpr uint32_t mode_or = 0x01;
constexpr uint32_t mode_clear_all = 0x10;
constexpr uint32_t mode_clear_bits = 0x20;
// The size word at 0, 32 bytes of name at 4, and four words at 36, 40, 44 and 48: 4 + 32 + 16 =
// 52.
constexpr uint32_t status_size = 52;

// Answers the kernel's own record, not a copy, so pattern changes made through the pointer last.
EventFlag* find_flag(int32_t uid) { return sync::find_in(kernel().event_flags, uid); }

// The event flag the call names in a0, or null with v0 set.
EventFlag* named_flag(AllegrexContext& ctx) {
    return sync::found_or_refuse(find_flag(arg_i32(ctx, 0)), ctx, sync_error::unknown_event_flag);
}

void create_event_flag(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (kernel_objects_full(k.event_flags.size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t uid = k.next_uid++;
    EventFlag flag;
    flag.name = read_cstring(rt.memory, arg(ctx, 0), 32);
    flag.attr = arg(ctx, 1);
    flag.pattern = arg(ctx, 2);
    // Kept apart because sets and clears change pattern; the status call reports both.
    flag.initial = flag.pattern;
    if (trace_sync())
        log_sync("CreateEventFlag " + std::to_string(uid) + " " + flag.name);
    // The record is moved only after the trace line, which still reads its name.
    k.event_flags[uid] = std::move(flag);
    finish(ctx, static_cast<uint32_t>(uid));
}

void refer_event_flag_status(Runtime& rt, AllegrexContext& ctx) {
    const EventFlag* flag = named_flag(ctx);
    if (flag == nullptr)
        return;
    const uint32_t address = arg(ctx, 1);
    // The guest puts the room it has into the first word of its buffer. A null address counts as
    // size 0, so nothing is written and the call still answers 0.
    const uint32_t size = address != 0 ? rt.memory.load32(address) : 0;
    std::array<uint8_t, status_size> record{};
    // Stores a word low byte first, whatever the host's own byte order: 0x200 at offset 36 becomes
    // the bytes 00 02 00 00.
    auto put = [&record](uint32_t offset, uint32_t value) {
        for (unsigned i = 0; i < 4; ++i)
            record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, size);
    // At most 31 characters are copied, so the last of the 32 name bytes keeps its zero from the
    // initialised record and the name is always terminated.
    std::copy_n(flag->name.begin(), std::min<size_t>(flag->name.size(), 31), record.begin() + 4);
    put(36, flag->attr);
    put(40, flag->initial);
    put(44, flag->pattern);
    put(48, static_cast<uint32_t>(flag->waiters.size()));
    // A size of 16 gets the size word and the first 12 name bytes; a size of 100 gets 52 bytes,
    // with 100 still in the size word.
    const uint32_t written = std::min(size, status_size);
    for (uint32_t i = 0; i < written; ++i)
        rt.memory.store8(address + i, record[i]);
    finish(ctx, 0);
}

void delete_event_flag(Runtime&, AllegrexContext& ctx) {
    sync::delete_queued(kernel().event_flags, ctx, sync_error::unknown_event_flag);
}

void set_event_flag(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    const uint32_t bits = arg(ctx, 1);
    EventFlag* flag = named_flag(ctx);
    if (flag == nullptr)
        return;
    flag->pattern |= bits;
    if (trace_sync())
        log_sync("SetEventFlag " + std::to_string(uid) + " " + flag->name + " bits=" + hex32(bits) + " -> " +
                 hex32(flag->pattern));
    // Comes after the new bits are in, as the waiters are tested against the updated pattern. The
    // trace line above shows the pattern before any waiter's clearing.
    kernel().release_event_flag_waiters(uid);
    finish(ctx, 0);
}

void clear_event_flag(Runtime&, AllegrexContext& ctx) {
    EventFlag* flag = named_flag(ctx);
    if (flag == nullptr)
        return;
    // A pattern of 0x7 with a mask of 0x5 becomes 0x5, and a mask of 0 empties the flag.
    flag->pattern &= arg(ctx, 1);  // the bits given are the ones that stay
    finish(ctx, 0);
}

// After done the caller must not queue the thread, since the call already has its answer; wait
// means that v0 is still unset and the flag unchanged.
enum class Outcome { done, wait };

// The test that polls and waits share; answers done with v0 set, or wait.
Outcome test_event_flag(Runtime& rt, AllegrexContext& ctx, bool poll) {
    const int32_t uid = arg_i32(ctx, 0);
    const uint32_t bits = arg(ctx, 1);
    const uint32_t mode = arg(ctx, 2);
    const uint32_t result_address = arg(ctx, 3);
    // Looked up before the mode and bits are checked, so an unknown uid is the error reported even
    // when those are bad as well.
    EventFlag* flag = named_flag(ctx);
    if (flag == nullptr)
        return Outcome::done;
    // Only the three known bits may be set, and the two ways of clearing exclude each other: 0x21
    // passes, 0x31 and 0x02 are refused.
    if ((mode & ~(mode_or | mode_clear_all | mode_clear_bits)) != 0 ||
        (mode & (mode_clear_all | mode_clear_bits)) == (mode_clear_all | mode_clear_bits)) {
        finish(ctx, sync_error::illegal_mode);
        return Outcome::done;
    }
    if (bits == 0) {
        finish(ctx, sync_error::event_flag_illegal_pattern);
        return Outcome::done;
    }
    if (Kernel::event_flag_matches(flag->pattern, bits, mode)) {
        // The pattern is stored before the clearing, so the guest sees what met its condition.
        // With pattern 0x7, bits 0x3 and mode 0x20 it reads 0x7 and the flag keeps 0x4.
        sync::store_if(rt.memory, result_address, flag->pattern);
        if (mode & mode_clear_all)
            flag->pattern = 0;
        else if (mode & mode_clear_bits)
            flag->pattern &= ~bits;
        finish(ctx, 0);
        return Outcome::done;
    }
    if (poll) {
        // A failed poll still reports the current pattern, though it clears nothing.
        sync::store_if(rt.memory, result_address, flag->pattern);
        // Keyed by uid and bits, so a guest that polls in a loop gives one line for each pair and
        // does not flood the log.
        if (trace_sync())
            log_once("poll-evf:" + std::to_string(uid) + ":" + hex32(bits),
                     "[sync] PollEventFlag " + std::to_string(uid) + " " + flag->name + " bits=" + hex32(bits) +
                         " pattern=" + hex32(flag->pattern) + " (not met)");
        finish(ctx, sync_error::event_flag_poll_failed);
        return Outcome::done;
    }
    // Reached only when the condition does not hold: a thread whose condition is met succeeds even
    // if others are queued on a single-waiter flag.
    if (!flag->waiters.empty() && (flag->attr & attr_multiple_waits) == 0) {
        finish(ctx, sync_error::event_flag_no_multiple_waits);
        return Outcome::done;
    }
    return Outcome::wait;
}

void poll_event_flag(Runtime& rt, AllegrexContext& ctx) { test_event_flag(rt, ctx, true); }

void wait_event_flag(Runtime& rt, AllegrexContext& ctx) {
    if (test_event_flag(rt, ctx, false) == Outcome::done)
        return;
    const int32_t uid = arg_i32(ctx, 0);
    // The lookup cannot fail here, because test_event_flag answers wait only after finding this
    // uid.
    EventFlag& flag = *find_flag(uid);
    if (trace_sync())
        log_sync("WaitEventFlag " + std::to_string(uid) + " " + flag.name + " bits=" + hex32(arg(ctx, 1)) +
                 " pattern=" + hex32(flag.pattern));
    WaitState wait = sync::queue_wait(WaitType::eventflag, uid, arg(ctx, 4));
    // The bits, mode and result address go into the wait record, so that a later set can test this
    // waiter without the registers of its call.
    wait.value = arg(ctx, 1);
    wait.mode = arg(ctx, 2);
    wait.result_address = arg(ctx, 3);
    sync::queue_and_block(ctx, flag.waiters, wait);
}

void wait_event_flag_cb(Runtime& rt, AllegrexContext& ctx) {
    // Callbacks are delivered before the flag is tested, also when the wait then ends at once.
    kernel().deliver_callbacks();
    wait_event_flag(rt, ctx);
}

}  // namespace

void register_event_flags(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateEventFlag", create_event_flag);
    registrar.add(sync::threadman, "sceKernelReferEventFlagStatus", refer_event_flag_status);
    registrar.add(sync::threadman, "sceKernelDeleteEventFlag", delete_event_flag);
    registrar.add(sync::threadman, "sceKernelSetEventFlag", set_event_flag);
    registrar.add(sync::threadman, "sceKernelClearEventFlag", clear_event_flag);
    registrar.add(sync::threadman, "sceKernelPollEventFlag", poll_event_flag);
    registrar.add(sync::threadman, "sceKernelWaitEventFlag", wait_event_flag);
    registrar.add(sync::threadman, "sceKernelWaitEventFlagCB", wait_event_flag_cb);
}

}  // namespace halvard
