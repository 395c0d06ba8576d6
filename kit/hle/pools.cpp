// Variable and fixed pools of the thread manager, each carved out of one partition block.
// Variable pools place pieces first fit by address, each behind an 8-byte header, and
// their waiters retry on their own, at once when memory is freed; fixed pools serve
// waiters strictly in arrival order through tickets, handing a freed block over at once.
// A wait that ends other than through its poll withdraws itself, so a released or
// terminated thread leaves no ticket at the front of a queue. A delete or a cancel ends
// its waits at once, in arrival order.

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/hle/fixed_pool.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/pools.h"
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
using kernel_pools::FixedPool;
using sync::arg;
using sync::arg_i32;
using sync::finish;

// Selects the second argument of allocate_block: 1 instead of 0, or 4 instead of 3 for a fixed
// pool aligned to more than 4 bytes.
constexpr uint32_t attr_high = 0x4000;
constexpr uint32_t attr_fpl_priority = 0x100;
// Clears the top three bits of an address the guest hands back, so that 0x48801008 and 0x08801008
// name the same piece or block.
constexpr uint32_t address_mask = 0x1FFFFFFF;
constexpr uint32_t piece_header = 8;
constexpr uint32_t vpl_status_size = 52;

// One variable pool. Its waiting count and its marks must change together: allocate_vpl raises the
// count and adds a mark, and whichever way the wait ends takes both back, except that a cancel
// zeroes the count for all its waits at once.
struct Vpl {
    std::string name;
    uint32_t attr = 0;
    int32_t block = 0;
    uint32_t base = 0;
    uint32_t size = 0;
    // Keyed by start address, so iteration runs upwards through memory; place and
    // largest_free_piece read the gaps between neighbours and rely on that order.
    std::map<uint32_t, uint32_t> pieces;  // start to length, the header included
    int32_t waiting = 0;
    // Acts as a generation number: a wait remembers the value it started under, and a different
    // value later tells it that a cancel has already zeroed its share of the waiting count.
    uint64_t cancellations = 0;
    uint64_t next_ticket = 1;
    sync::WaitMarks marks;  // of the waiting allocations, by ticket
};

// One fixed pool. The FixedPool holds both the blocks and the queue of tickets, while the marks
// tie each ticket to its wait; a ticket that leaves the queue must lose its mark too.
struct Fpl {
    std::string name;
    uint32_t attr = 0;
    int32_t block = 0;
    FixedPool pool;
    sync::WaitMarks marks;  // of the waiting allocations, by ticket
};

// A std::map keeps its elements in place while others come and go, so a Vpl pointer stays valid
// until that very uid is erased. Code that runs after a wait looks the uid up again instead of
// keeping the pointer.
std::map<int32_t, Vpl>& vpls() {
    static std::map<int32_t, Vpl> table;
    return table;
}

std::map<int32_t, Fpl>& fpls() {
    static std::map<int32_t, Fpl> table;
    return table;
}

Vpl* find_vpl(int32_t uid) { return sync::find_in(vpls(), uid); }

Fpl* find_fpl(int32_t uid) { return sync::find_in(fpls(), uid); }

// These two give sync::wait_ended one way to read the cancel count of either kind of pool.
uint64_t cancellations_of_vpl(const Vpl& vpl) { return vpl.cancellations; }
uint64_t cancellations_of_fpl(const Fpl& fpl) { return fpl.pool.cancellations(); }

// The pool the call names by uid, or null with v0 set.
Vpl* named_vpl(int32_t uid, AllegrexContext& ctx) {
    return sync::found_or_refuse(find_vpl(uid), ctx, sync_error::unknown_vpl);
}
Fpl* named_fpl(int32_t uid, AllegrexContext& ctx) {
    return sync::found_or_refuse(find_fpl(uid), ctx, sync_error::unknown_fpl);
}

// The answer of a try-allocate: no_memory, or the address written to result_address.
void answer_try_allocate(Runtime& rt, AllegrexContext& ctx, std::optional<uint32_t> address,
                         uint32_t result_address) {
    if (!address) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    sync::store_if(rt.memory, result_address, *address);
    finish(ctx, 0);
}

// Variable pools.

// The bytes a piece of n takes, its header included.
uint64_t piece_need(uint32_t n) { return ((uint64_t{n} + 7) & ~uint64_t{7}) + piece_header; }

// First fit by address; answers the address after the piece's header.
std::optional<uint32_t> place(Vpl& vpl, uint32_t n) {
    // Example: the pool starts at 0x1000 with pieces of 0x20 bytes at 0x1000 and 0x1060. A request
    // of 20 bytes rounds up to 24 and needs 32 with its header. The first piece leaves no gap and
    // moves the cursor to 0x1020; the gap before the second is 0x40, so the piece goes to 0x1020
    // and the answer is 0x1028.
    const uint64_t need = piece_need(n);
    // The arithmetic is 64-bit so that neither a large request nor a pool near the top of the
    // address space can wrap round and seem to fit.
    uint64_t cursor = vpl.base;
    for (const auto& [start, length] : vpl.pieces) {
        if (start >= cursor && start - cursor >= need)
            break;
        cursor = uint64_t{start} + length;
    }
    // When no gap fitted, the cursor stands behind the last piece and this tests the tail of the
    // pool. After a break it holds anyway, because the gap lies before an existing piece.
    if (uint64_t{vpl.base} + vpl.size < cursor + need)
        return std::nullopt;
    // The key is the start of the header, not the address given out; free_vpl subtracts the header
    // again to find it.
    vpl.pieces[static_cast<uint32_t>(cursor)] = static_cast<uint32_t>(need);
    return static_cast<uint32_t>(cursor + piece_header);
}

// Walks the gaps as place does, the tail included, and answers what one request could get from the
// widest of them: a gap of 64 bytes reports 56.
uint32_t largest_free_piece(const Vpl& vpl) {
    uint64_t largest = 0;
    uint64_t cursor = vpl.base;
    for (const auto& [start, length] : vpl.pieces) {
        largest = std::max<uint64_t>(largest, start - cursor);
        cursor = uint64_t{start} + length;
    }
    largest = std::max<uint64_t>(largest, uint64_t{vpl.base} + vpl.size - cursor);
    // A gap smaller than a header can hold nothing, and the unsigned subtraction would wrap, so it
    // reports 0.
    return largest >= piece_header ? static_cast<uint32_t>(largest - piece_header) : 0;
}

void create_vpl(Runtime& rt, AllegrexContext& ctx) {
    const std::string name = read_cstring(rt.memory, arg(ctx, 0), 32);
    const uint32_t attr = arg(ctx, 2);
    const uint32_t size = arg(ctx, 3);
    // The signed view refuses 0 as well as sizes from 0x80000000 up.
    if (static_cast<int32_t>(size) < 1) {
        finish(ctx, kernel_error::illegal_memory_size);
        return;
    }
    Kernel& k = kernel();
    if (kernel_objects_full(vpls().size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t block = k.allocate_block("vpl:" + name, (attr & attr_high) ? 1 : 0, size, 0);
    // A negative result is itself the error code, and it goes to the guest unchanged.
    if (block < 0) {
        finish(ctx, static_cast<uint32_t>(block));
        return;
    }
    // The block was allocated just above, so the lookup is used without a null check. The pool
    // keeps its own copy of the address, and later placements need no lookup.
    const uint32_t base = k.find_block(block)->address;
    const int32_t uid = k.next_uid++;
    if (trace_sync())
        log_sync("[kernel] vpl " + name + " size=" + hex32(size) + " at " + hex32(base) +
                 " uid=" + std::to_string(uid));
    // Starts with no pieces, no waiters and no cancels; tickets count from 1.
    vpls()[uid] = Vpl{name, attr, block, base, size, {}, 0, 0, 1, {}};
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_vpl(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Vpl* vpl = named_vpl(uid, ctx);
    if (vpl == nullptr)
        return;
    // The waiting threads must be collected first, because the marks are destroyed with the pool's
    // record.
    const std::vector<int32_t> waiters = sync::marked_threads(vpl->marks);
    kernel().free_block(vpl->block);
    // The vpl pointer dangles from here on. The record goes before the waits end, so that a poll
    // run by end_waits cannot place a piece in a pool whose block is already freed.
    vpls().erase(uid);
    sync::end_waits(waiters);  // each finds the pool gone
    finish(ctx, 0);
}

// Takes memory at once if it can. Otherwise it registers a ticket and a mark and gives the kernel
// two closures: poll, which retries and yields v0 once the wait is over, and withdraw, which
// cleans up when the wait ends without the poll.
void allocate_vpl(Runtime& rt, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    const uint32_t size = arg(ctx, 1);
    const uint32_t result_address = arg(ctx, 2);
    const uint32_t timeout_address = arg(ctx, 3);
    Vpl* vpl = named_vpl(uid, ctx);
    if (vpl == nullptr)
        return;
    // Two checks with two different error codes. In a pool of 64 bytes a request of 60 passes this
    // one, but it needs 64 + 8 = 72 and is refused by the next; 56 needs exactly 64 and is
    // accepted.
    if (size == 0 || size > vpl->size) {
        finish(ctx, kernel_error::illegal_memory_size);
        return;
    }
    // A piece that not even the empty pool holds, its header counted, would wait for ever.
    if (piece_need(size) > vpl->size) {
        finish(ctx, sync_error::illegal_memory_size);
        return;
    }
    // A newcomer does not queue behind waiting threads: it takes what fits now.
    if (std::optional<uint32_t> address = place(*vpl, size)) {
        sync::store_if(rt.memory, result_address, *address);
        finish(ctx, 0);
        return;
    }
    // Each increment is undone once: by the poll on success or timeout, by withdraw, or by a
    // cancel that sets the whole count to 0.
    ++vpl->waiting;
    const uint64_t generation = vpl->cancellations;
    const uint64_t ticket = vpl->next_ticket++;
    // The poll holds its own share of the mark, so it can still read the cancelled flag after the
    // mark has left the pool's table or the pool itself is gone.
    const std::shared_ptr<sync::WaitMark> mark = sync::add_mark(vpl->marks, ticket);
    // The poll outlives this call and captures by value. A pointer keeps it on the same guest
    // memory, where capturing rt would mean copying the Runtime.
    corvane::GuestMemory* memory = &rt.memory;
    auto poll = [=](bool timed_out) -> std::optional<uint32_t> {
        // A cancel stands whatever came after it.
        if (mark->cancelled)
            return kernel_error::wait_cancelled;
        // The pool may have been deleted since the wait began, so it is looked up by uid on every
        // poll.
        Vpl* now = find_vpl(uid);
        // This must come before any use of now, which is null once the pool is deleted. It also
        // keeps a wait from an earlier generation from lowering the count again.
        if (std::optional<uint32_t> ended = sync::wait_ended(now, cancellations_of_vpl, generation))
            return ended;
        // The placement is tried even on the timed-out poll, so memory that fits at the last
        // moment wins over the timeout.
        if (std::optional<uint32_t> address = place(*now, size)) {
            sync::store_if(*memory, result_address, *address);
            --now->waiting;
            // Without its mark, the finished wait is passed over when a later free, cancel or
            // delete goes through the marks.
            now->marks.erase(ticket);
            return 0u;
        }
        if (!timed_out)
            return std::nullopt;
        --now->waiting;
        now->marks.erase(ticket);
        return kernel_error::wait_timeout;
    };
    // After a cancel the count already excludes this wait. With two waiters a cancel sets it to 0,
    // and a decrement here would take it to -1; hence the comparison of generations.
    auto withdraw = [uid, generation, ticket] {
        Vpl* now = find_vpl(uid);
        if (now == nullptr)
            return;
        now->marks.erase(ticket);
        if (now->cancellations == generation)
            --now->waiting;
    };
    kernel().wait_host_guest_timeout(ctx, timeout_address, poll, false, withdraw);
}

// Never waits, and so has no separate test for the header: 60 bytes from a pool of 64 simply fail
// to be placed and answer no_memory, where allocate_vpl refuses the size.
void try_allocate_vpl(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t size = arg(ctx, 1);
    Vpl* vpl = named_vpl(arg_i32(ctx, 0), ctx);
    if (vpl == nullptr)
        return;
    if (size == 0 || size > vpl->size) {
        finish(ctx, kernel_error::illegal_memory_size);
        return;
    }
    answer_try_allocate(rt, ctx, place(*vpl, size), arg(ctx, 2));
}

void free_vpl(Runtime&, AllegrexContext& ctx) {
    Vpl* vpl = named_vpl(arg_i32(ctx, 0), ctx);
    if (vpl == nullptr)
        return;
    // The guest holds the address behind the header: 0x08801008 belongs to the piece that starts
    // at 0x08801000. Only an exact start matches, so an address inside a piece, or one already
    // freed, answers unknown_block.
    const uint32_t start = (arg(ctx, 1) & address_mask) - piece_header;
    if (vpl->pieces.erase(start) == 0) {
        finish(ctx, kernel_error::unknown_block);
        return;
    }
    // The freed memory goes at once to the waiters it fits, in the timer pass's order.
    sync::settle_marks(vpl->marks);
    finish(ctx, 0);
}

void cancel_vpl(Runtime& rt, AllegrexContext& ctx) {
    Vpl* vpl = named_vpl(arg_i32(ctx, 0), ctx);
    if (vpl == nullptr)
        return;
    // Read before the reset below, since this is the number reported to the guest.
    const int32_t cancelled = vpl->waiting;
    vpl->waiting = 0;
    // Waits begun before this point now differ in generation, so their withdraw leaves the new
    // count alone.
    ++vpl->cancellations;
    const std::vector<int32_t> waiters = sync::cancel_marks(vpl->marks);
    sync::store_if(rt.memory, arg(ctx, 1), static_cast<uint32_t>(cancelled));
    // Comes last, when the count, the generation and the marks are already settled, because ending
    // a wait can run code that looks at this pool again.
    sync::end_waits(waiters);
    finish(ctx, 0);
}

void refer_vpl_status(Runtime& rt, AllegrexContext& ctx) {
    const Vpl* vpl = named_vpl(arg_i32(ctx, 0), ctx);
    if (vpl == nullptr)
        return;
    const uint32_t address = arg(ctx, 1);
    // The guest states the size of its record in the first word. That word is read and never
    // written; a size of 40 receives only the name and the attributes.
    const uint32_t size = rt.memory.load32(address);
    // Zero-filled, so a short name is padded with zero bytes.
    std::array<uint8_t, vpl_status_size> record{};
    auto put = [&record](uint32_t offset, uint32_t value) {
        // Lowest byte first, as the guest's little-endian memory has it: 0x12345678 becomes 78 56
        // 34 12.
        for (unsigned i = 0; i < 4; ++i)
            record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // The name takes at most bytes 4 to 35, which ends just before the attributes at 36.
    std::copy_n(vpl->name.begin(), std::min<size_t>(vpl->name.size(), 32), record.begin() + 4);
    put(36, vpl->attr);
    put(40, vpl->size);
    put(44, largest_free_piece(*vpl));
    put(48, static_cast<uint32_t>(vpl->waiting));
    // No further than the caller's declared size, as every other status record.
    for (uint32_t i = 4; i < std::min(size, vpl_status_size); ++i)
        rt.memory.store8(address + i, record[i]);
    finish(ctx, 0);
}

// Fixed pools.

void create_fpl(Runtime& rt, AllegrexContext& ctx) {
    const std::string name = read_cstring(rt.memory, arg(ctx, 0), 32);
    const uint32_t partition = arg(ctx, 1);
    const uint32_t attr = arg(ctx, 2);
    const uint32_t block_size = arg(ctx, 3);
    const uint32_t count = arg(ctx, 4);
    const uint32_t option = arg(ctx, 5);
    uint32_t alignment = 0;
    // The option record starts with its own size, and the alignment in its second word counts only
    // if that size covers it. Without one, the alignment stays 0.
    if (option != 0 && rt.memory.load32(option) >= 8)
        alignment = rt.memory.load32(option + 4);
    if (trace_sync())
        log_sync("[kernel] CreateFpl \"" + name + "\" partition=" + std::to_string(partition) + " attr=" +
                 hex32(attr) + " block=" + hex32(block_size) + " count=" + std::to_string(count) +
                 " option=" + hex32(option) + " align=" + std::to_string(alignment));
    // Only the two known bits may be set: 0x4100 passes, 0x0200 is refused.
    if ((attr & ~(attr_high | attr_fpl_priority)) != 0) {
        finish(ctx, sync_error::illegal_attr);
        return;
    }
    // Settled before anything is reserved, so a refused geometry leaves nothing to undo.
    const std::optional<kernel_pools::FixedPoolLayout> layout =
        kernel_pools::fixed_pool_layout(block_size, count, alignment);
    if (!layout) {
        // A zero count or block size has its own error code, distinct from that of other sizes the
        // layout refuses.
        finish(ctx, count == 0 || block_size == 0 ? sync_error::illegal_memory_size
                                                  : kernel_error::illegal_memory_size);
        return;
    }
    if (attr & attr_fpl_priority)
        log_once("fpl-priority", "[kernel] an Fpl asks for waiters by priority; they are served in order");
    Kernel& k = kernel();
    if (kernel_objects_full(fpls().size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const bool high = (attr & attr_high) != 0;
    // The test uses the alignment of the computed layout, not the one the guest asked for. Up to 4
    // the plain kinds of allocation are used with no alignment passed; above that the aligned
    // kinds receive it.
    const int32_t block = layout->alignment <= 4
                              ? k.allocate_block("fpl:" + name, high ? 1 : 0, layout->total, 0)
                              : k.allocate_block("fpl:" + name, high ? 4 : 3, layout->total, layout->alignment);
    // Unlike create_vpl, this answers no_memory whatever code the allocation gave.
    if (block < 0) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const uint32_t base = k.find_block(block)->address;
    const int32_t uid = k.next_uid++;
    if (trace_sync())
        log_sync("[kernel] fpl " + name + " uid=" + std::to_string(uid) + " at " + hex32(base) +
                 " bytes=" + hex32(layout->total));
    fpls().emplace(uid, Fpl{name, attr, block, FixedPool(base, block_size, count, *layout), {}});
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_fpl(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Fpl* fpl = named_fpl(uid, ctx);
    if (fpl == nullptr)
        return;
    // The same order as in delete_vpl, for the same reasons: collect the threads, drop the block
    // and the record, then end the waits.
    const std::vector<int32_t> waiters = sync::marked_threads(fpl->marks);
    kernel().free_block(fpl->block);
    fpls().erase(uid);
    sync::end_waits(waiters);  // each finds the pool gone
    finish(ctx, 0);
}

// Free blocks go to the front waiters at once, in arrival order, and each waiter served
// ends its wait at that moment: whatever happens to the pool or the thread after that,
// the block is its.
void hand_freed_blocks(Fpl& fpl) {
    // Served marks are gathered here and settled only after the loop, so no poll runs while the
    // queue and the marks are being changed.
    sync::WaitMarks handed;
    while (fpl.pool.waiting() != 0) {
        const uint64_t front = fpl.pool.front();
        // The block is taken before the ticket leaves, so a waiter for whom there is none keeps
        // its place at the front. With one free block and two waiters, the first is served and the
        // second stays queued.
        const std::optional<uint32_t> address = fpl.pool.allocate();
        if (!address)
            break;
        fpl.pool.leave(front);
        const auto it = fpl.marks.find(front);
        if (it == fpl.marks.end()) {
            fpl.pool.free(*address);  // every waiter has its mark; nothing is given to none
            continue;
        }
        // Once this is set the poll answers from the mark alone and no longer looks at the pool,
        // so the block stays with its waiter even if the pool is cancelled or deleted next.
        it->second->handed = *address;
        handed.insert(*it);
        fpl.marks.erase(it);
    }
    sync::settle_marks(handed);
}

void allocate_fpl(Runtime& rt, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    const uint32_t result_address = arg(ctx, 1);
    const uint32_t timeout_address = arg(ctx, 2);
    Fpl* fpl = named_fpl(uid, ctx);
    if (fpl == nullptr)
        return;
    // A newcomer takes a block directly only when nobody queues; otherwise it would overtake the
    // waiters. This differs from variable pools, where it may.
    if (fpl->pool.waiting() == 0) {
        if (std::optional<uint32_t> address = fpl->pool.allocate()) {
            sync::store_if(rt.memory, result_address, *address);
            if (trace_sync())
                log_sync("[kernel] AllocateFpl " + std::to_string(uid) + " -> " + hex32(*address));
            finish(ctx, 0);
            return;
        }
    }
    // From here the ticket holds a place in line, and it must leave by one of four ways: a
    // handover, the poll, a withdrawal or a cancel. A ticket left at the front would block
    // everyone behind it.
    const uint64_t ticket = fpl->pool.enqueue();
    const uint64_t generation = fpl->pool.cancellations();
    const std::shared_ptr<sync::WaitMark> mark = sync::add_mark(fpl->marks, ticket);
    if (trace_sync())
        log_sync("[kernel] AllocateFpl " + std::to_string(uid) + " waits");
    corvane::GuestMemory* memory = &rt.memory;
    auto poll = [=](bool timed_out) -> std::optional<uint32_t> {
        // A block handed over by a free, or a cancel, stands whatever came after it.
        if (mark->handed) {
            sync::store_if(*memory, result_address, *mark->handed);
            return 0u;
        }
        if (mark->cancelled)
            return kernel_error::wait_cancelled;
        Fpl* now = find_fpl(uid);
        if (std::optional<uint32_t> ended = sync::wait_ended(now, cancellations_of_fpl, generation))
            return ended;
        // Only the front ticket may take a block: arrival order, whatever the poll order.
        if (now->pool.first_in_line(ticket)) {
            if (std::optional<uint32_t> address = now->pool.allocate()) {
                // Leaving makes the next ticket the front one, so its own poll may take a block.
                now->pool.leave(ticket);
                now->marks.erase(ticket);
                sync::store_if(*memory, result_address, *address);
                return 0u;
            }
        }
        if (!timed_out)
            return std::nullopt;
        now->pool.leave(ticket);
        now->marks.erase(ticket);
        return kernel_error::wait_timeout;
    };
    // Holds the mark as well as the ticket, because a block may have been handed over before the
    // thread stopped waiting. If the pool is gone there is nothing to give back to.
    auto withdraw = [uid, ticket, mark] {
        Fpl* now = find_fpl(uid);
        if (now == nullptr)
            return;
        now->pool.leave(ticket);
        now->marks.erase(ticket);
        // A block handed to a thread that stopped waiting goes to the next waiter.
        if (mark->handed && now->pool.free(*mark->handed))
            hand_freed_blocks(*now);
    };
    kernel().wait_host_guest_timeout(ctx, timeout_address, poll, false, withdraw);
}

void try_allocate_fpl(Runtime& rt, AllegrexContext& ctx) {
    Fpl* fpl = named_fpl(arg_i32(ctx, 0), ctx);
    if (fpl == nullptr)
        return;
    std::optional<uint32_t> address;
    // With waiters in line the address stays empty and the answer is no_memory, even if a block
    // happens to be free.
    if (fpl->pool.waiting() == 0)
        address = fpl->pool.allocate();
    answer_try_allocate(rt, ctx, address, arg(ctx, 1));
}

void free_fpl(Runtime&, AllegrexContext& ctx) {
    Fpl* fpl = named_fpl(arg_i32(ctx, 0), ctx);
    if (fpl == nullptr)
        return;
    // The pool itself decides whether the address is one of its blocks in use; on a refusal no
    // waiter is served.
    if (!fpl->pool.free(arg(ctx, 1) & address_mask)) {
        finish(ctx, kernel_error::unknown_block);
        return;
    }
    hand_freed_blocks(*fpl);
    finish(ctx, 0);
}

void cancel_fpl(Runtime& rt, AllegrexContext& ctx) {
    Fpl* fpl = named_fpl(arg_i32(ctx, 0), ctx);
    if (fpl == nullptr)
        return;
    // The marks are flagged before the queue is emptied and the waits end last, so each poll run
    // by then finds its cancelled flag set.
    const std::vector<int32_t> waiters = sync::cancel_marks(fpl->marks);
    sync::store_if(rt.memory, arg(ctx, 1), fpl->pool.cancel_waiters());
    sync::end_waits(waiters);
    finish(ctx, 0);
}

void refer_fpl_status(Runtime& rt, AllegrexContext& ctx) {
    const Fpl* fpl = named_fpl(arg_i32(ctx, 0), ctx);
    if (fpl == nullptr)
        return;
    const uint32_t address = arg(ctx, 1);
    const uint32_t size = rt.memory.load32(address);
    // Guards the subtraction below, which would wrap for a size under 4. A size of 20 gets the
    // first 16 bytes of the name.
    if (size > 4) {
        const uint32_t name_bytes = std::min<uint32_t>(size - 4, 32);
        for (uint32_t i = 0; i < name_bytes; ++i)
            rt.memory.store8(address + 4 + i, i < fpl->name.size() ? static_cast<uint8_t>(fpl->name[i]) : 0);
    }
    const std::pair<uint32_t, uint32_t> fields[] = {
        {36, fpl->attr},
        {40, fpl->pool.block_size()},
        {44, fpl->pool.block_count()},
        {48, fpl->pool.free_count()},
        {52, fpl->pool.waiting()},
    };
    // A field is written only if all four of its bytes fit: a size of 40 includes the attributes
    // at 36, while 42 still leaves out the block size at 40. The variable pool's status copies
    // byte by byte and would write part of it.
    for (const auto& [offset, value] : fields)
        if (size > offset + 3)
            rt.memory.store32(address + offset, value);
    finish(ctx, 0);
}

}  // namespace

void reset_pools_for_tests() {
    vpls().clear();
    fpls().clear();
}

void register_vpls(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateVpl", create_vpl);
    registrar.add(sync::threadman, "sceKernelDeleteVpl", delete_vpl);
    registrar.add(sync::threadman, "sceKernelAllocateVpl", allocate_vpl);
    // The CB name shares the handler of the plain call, so a change to allocate_vpl affects both.
    registrar.add(sync::threadman, "sceKernelAllocateVplCB", allocate_vpl);
    registrar.add(sync::threadman, "sceKernelTryAllocateVpl", try_allocate_vpl);
    registrar.add(sync::threadman, "sceKernelFreeVpl", free_vpl);
    registrar.add(sync::threadman, "sceKernelCancelVpl", cancel_vpl);
    registrar.add(sync::threadman, "sceKernelReferVplStatus", refer_vpl_status);
}

void register_fpls(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateFpl", create_fpl);
    registrar.add(sync::threadman, "sceKernelDeleteFpl", delete_fpl);
    registrar.add(sync::threadman, "sceKernelAllocateFpl", allocate_fpl);
    // Served by the plain call's handler, as with variable pools.
    registrar.add(sync::threadman, "sceKernelAllocateFplCB", allocate_fpl);
    registrar.add(sync::threadman, "sceKernelTryAllocateFpl", try_allocate_fpl);
    registrar.add(sync::threadman, "sceKernelFreeFpl", free_fpl);
    registrar.add(sync::threadman, "sceKernelCancelFpl", cancel_fpl);
    registrar.add(sync::threadman, "sceKernelReferFplStatus", refer_fpl_status);
}

}  // namespace halvard
