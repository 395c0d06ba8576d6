// Message pipes of the thread manager: the guest side of kernel_pipes::MessagePipe.
// A waiting send or receive keeps its ticket in the pipe and polls it through a host
// wait; a wait that ends any other way takes its ticket back, so a released or
// terminated thread leaves no request behind to block or swallow later ones. Every call
// that moves bytes polls the pipe's waiters at once: a transfer that completes ends its
// wait at that moment, and a delete or cancel that follows finds it done. A delete or a
// cancel ends the waits it decides at once too, in the order of the waiters' tickets.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/message_pipe.h"
#include "kit/hle/msg_pipes.h"
#include "kit/hle/sync_errors.h"
#include "kit/hle/sync_helpers.h"
#include "kit/hle/thread_manager.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using kernel_pipes::MessagePipe;
using sync::arg;
using sync::arg_i32;
using sync::finish;

constexpr uint32_t attr_high = 0x4000;
constexpr uint32_t status_size = 56;

struct MsgPipe {
    std::string name;
    uint32_t attr = 0;
    int32_t block = -1;  // -1 for a hand-off pipe, which reserves no memory
    MessagePipe pipe;
    sync::WaitMarks marks;  // of the waiting sends and receives, by ticket
};

std::map<int32_t, MsgPipe>& pipes() {
    static std::map<int32_t, MsgPipe> table;
    return table;
}

MsgPipe* find_pipe(int32_t uid) { return sync::find_in(pipes(), uid); }

// The pipe the call names by uid, or null with v0 set.
MsgPipe* named_pipe(int32_t uid, AllegrexContext& ctx) {
    return sync::found_or_refuse(find_pipe(uid), ctx, sync_error::unknown_msg_pipe);
}

uint64_t cancellations_of(const MsgPipe& p) { return p.pipe.cancellations(); }

// The arguments a send and a receive share.
struct Transfer {
    int32_t uid = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    bool wait_all = false;
    uint32_t result_address = 0;
    uint32_t timeout_address = 0;
};

Transfer transfer_arguments(const AllegrexContext& ctx) {
    return Transfer{arg_i32(ctx, 0), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3) == 0, arg(ctx, 4), arg(ctx, 5)};
}

void store_bytes(corvane::GuestMemory& memory, uint32_t address, const std::vector<unsigned char>& data) {
    if (memory.contains(address, data.size())) {
        memory.copy_in(address, std::span<const uint8_t>(data.data(), data.size()));
        return;
    }
    for (size_t i = 0; i < data.size(); ++i)  // fails at the first byte outside guest memory
        memory.store8(address + static_cast<uint32_t>(i), data[i]);
}

// The refusal of a transfer's size, before the guest's address is looked at. A size with
// its top bit set is a negative length, which names no range of guest memory: it is refused
// as an address outside guest memory is. A size a buffered pipe can never move at once
// would wait for ever.
std::optional<uint32_t> refused_size(const MsgPipe& p, uint32_t size) {
    if ((size & 0x80000000u) != 0)
        return sync_error::illegal_address;
    if (p.pipe.capacity() != 0 && size > p.pipe.capacity())
        return sync_error::illegal_size;
    return std::nullopt;
}

// The withdrawal a wait runs when it ends without its poll answering. A cancel or a
// delete has already dropped the request.
std::function<void()> withdraw_action(int32_t uid, uint64_t ticket, uint64_t generation) {
    return [uid, ticket, generation] {
        MsgPipe* p = find_pipe(uid);
        if (p == nullptr)
            return;
        p->marks.erase(ticket);
        if (p->pipe.cancellations() == generation) {
            p->pipe.withdraw(ticket);
            sync::settle_marks(p->marks);  // the request gone, the next in line may complete
        }
    };
}

// How a wait ends before its own test: a cancel stands even when the pipe was deleted
// after it; then a deleted pipe.
std::optional<uint32_t> pipe_wait_ended(const MsgPipe* now, const sync::WaitMark& mark, uint64_t generation) {
    if (mark.cancelled)
        return kernel_error::wait_cancelled;
    return sync::wait_ended(now, cancellations_of, generation);
}

// A wait that a delete or a cancel ended moved nothing for its caller, whatever its
// request had put into the pipe or taken out before.
uint32_t ended_with_nothing_moved(corvane::GuestMemory& memory, uint32_t result_address, uint32_t answer) {
    sync::store_if(memory, result_address, 0);
    return answer;
}

void create_msg_pipe(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (kernel_objects_full(pipes().size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const std::string name = read_cstring(rt.memory, arg(ctx, 0), 32);
    const uint32_t attr = arg(ctx, 2);
    const uint32_t capacity = arg(ctx, 3);
    int32_t block = -1;
    if (capacity != 0) {
        block = k.allocate_block("MsgPipe", (attr & attr_high) ? 1 : 0, capacity, 0);
        if (block < 0) {
            finish(ctx, kernel_error::no_memory);
            return;
        }
    }
    if (trace_sync())
        log_sync("[kernel] CreateMsgPipe \"" + name + "\" size=" + std::to_string(capacity) +
                 " attr=" + corvane::hex32(attr));
    const int32_t uid = k.next_uid++;
    pipes().emplace(uid, MsgPipe{name, attr, block, MessagePipe(capacity), {}});
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_msg_pipe(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    MsgPipe* p = named_pipe(uid, ctx);
    if (p == nullptr)
        return;
    const std::vector<int32_t> waiters = sync::marked_threads(p->marks);
    if (p->block >= 0)
        kernel().free_block(p->block);
    pipes().erase(uid);
    sync::end_waits(waiters);  // each finds the pipe gone
    finish(ctx, 0);
}

corvane::HleHandler make_send(bool may_wait) {
    return [may_wait](Runtime& rt, AllegrexContext& ctx) {
        const auto [uid, address, size, wait_all, result_address, timeout_address] = transfer_arguments(ctx);
        MsgPipe* p = named_pipe(uid, ctx);
        if (p == nullptr)
            return;
        // The guest's size is checked before it sizes any host memory: it is no negative
        // length, a buffered pipe can never hold more than its capacity, and the range must
        // lie in guest memory.
        if (std::optional<uint32_t> refusal = refused_size(*p, size)) {
            finish(ctx, *refusal);
            return;
        }
        if (size != 0 && !rt.memory.contains(address, size)) {
            finish(ctx, sync_error::illegal_address);
            return;
        }
        std::vector<unsigned char> data(size);
        if (size != 0)
            rt.memory.copy_out(address, std::span<uint8_t>(data.data(), data.size()));
        if (!may_wait) {
            const std::optional<uint32_t> moved = p->pipe.try_send(data, wait_all);
            sync::settle_marks(p->marks);
            if (moved)
                sync::store_if(rt.memory, result_address, *moved);
            finish(ctx, moved ? 0 : sync_error::msg_pipe_full);
            return;
        }
        const uint64_t ticket = p->pipe.send(std::move(data), wait_all);
        const uint64_t generation = p->pipe.cancellations();
        const std::shared_ptr<sync::WaitMark> mark = sync::add_mark(p->marks, ticket);
        sync::settle_marks(p->marks);  // waiters this request served end their waits now
        corvane::GuestMemory* memory = &rt.memory;
        // Structured bindings are captured by name: not every compiler lets a lambda name them.
        auto poll = [=, uid = uid, result_address = result_address](bool timed_out) -> std::optional<uint32_t> {
            MsgPipe* now = find_pipe(uid);
            if (std::optional<uint32_t> ended = pipe_wait_ended(now, *mark, generation))
                return ended_with_nothing_moved(*memory, result_address, *ended);
            if (std::optional<uint32_t> moved = now->pipe.sent(ticket)) {
                now->marks.erase(ticket);
                sync::store_if(*memory, result_address, *moved);
                return 0u;
            }
            if (!timed_out)
                return std::nullopt;
            now->marks.erase(ticket);
            // What already entered the pipe stays there.
            sync::store_if(*memory, result_address, now->pipe.withdraw(ticket));
            sync::settle_marks(now->marks);
            return kernel_error::wait_timeout;
        };
        kernel().wait_host_guest_timeout(ctx, timeout_address, poll, false, withdraw_action(uid, ticket, generation));
    };
}

corvane::HleHandler make_receive(bool may_wait) {
    return [may_wait](Runtime& rt, AllegrexContext& ctx) {
        const auto [uid, address, size, wait_all, result_address, timeout_address] = transfer_arguments(ctx);
        MsgPipe* p = named_pipe(uid, ctx);
        if (p == nullptr)
            return;
        if (std::optional<uint32_t> refusal = refused_size(*p, size)) {
            finish(ctx, *refusal);
            return;
        }
        if (!may_wait) {
            const std::optional<std::vector<unsigned char>> data = p->pipe.try_receive(size, wait_all);
            sync::settle_marks(p->marks);
            if (!data) {
                finish(ctx, sync_error::msg_pipe_empty);
                return;
            }
            store_bytes(rt.memory, address, *data);
            sync::store_if(rt.memory, result_address, static_cast<uint32_t>(data->size()));
            finish(ctx, 0);
            return;
        }
        const uint64_t ticket = p->pipe.receive(size, wait_all);
        const uint64_t generation = p->pipe.cancellations();
        const std::shared_ptr<sync::WaitMark> mark = sync::add_mark(p->marks, ticket);
        sync::settle_marks(p->marks);  // waiters this request served end their waits now
        corvane::GuestMemory* memory = &rt.memory;
        auto poll = [=, uid = uid, address = address,
                     result_address = result_address](bool timed_out) -> std::optional<uint32_t> {
            MsgPipe* now = find_pipe(uid);
            if (std::optional<uint32_t> ended = pipe_wait_ended(now, *mark, generation))
                return ended_with_nothing_moved(*memory, result_address, *ended);
            if (std::optional<std::vector<unsigned char>> data = now->pipe.received(ticket)) {
                now->marks.erase(ticket);
                store_bytes(*memory, address, *data);
                sync::store_if(*memory, result_address, static_cast<uint32_t>(data->size()));
                return 0u;
            }
            if (!timed_out)
                return std::nullopt;
            now->marks.erase(ticket);
            now->pipe.withdraw(ticket);  // what it received goes back to the front of the buffer
            sync::store_if(*memory, result_address, 0);
            sync::settle_marks(now->marks);
            return kernel_error::wait_timeout;
        };
        kernel().wait_host_guest_timeout(ctx, timeout_address, poll, false, withdraw_action(uid, ticket, generation));
    };
}

void cancel_msg_pipe(Runtime& rt, AllegrexContext& ctx) {
    MsgPipe* p = named_pipe(arg_i32(ctx, 0), ctx);
    if (p == nullptr)
        return;
    log_once("mpp-cancel", "[kernel] sceKernelCancelMsgPipe (UNVERIFIED: no game traced yet)");
    const uint32_t sends = static_cast<uint32_t>(p->pipe.pending_sends());
    const uint32_t receives = static_cast<uint32_t>(p->pipe.pending_receives());
    const std::vector<int32_t> waiters = sync::cancel_marks(p->marks);
    p->pipe.cancel();
    p->pipe.clear_buffer();
    sync::store_if(rt.memory, arg(ctx, 1), sends);
    sync::store_if(rt.memory, arg(ctx, 2), receives);
    sync::end_waits(waiters);
    finish(ctx, 0);
}

void refer_msg_pipe_status(Runtime& rt, AllegrexContext& ctx) {
    const MsgPipe* p = named_pipe(arg_i32(ctx, 0), ctx);
    if (p == nullptr)
        return;
    log_once("mpp-refer", "[kernel] sceKernelReferMsgPipeStatus (UNVERIFIED: no game traced yet)");
    const uint32_t address = arg(ctx, 1);
    if (address != 0 && rt.memory.load32(address) >= status_size) {
        for (uint32_t i = 0; i < 32; ++i)
            rt.memory.store8(address + 4 + i, i < p->name.size() ? static_cast<uint8_t>(p->name[i]) : 0);
        const uint64_t capacity = p->pipe.capacity();
        // Bytes a withdrawn receive put back may exceed the capacity: no room is 0 room.
        const uint64_t free_bytes = capacity > p->pipe.buffered() ? capacity - p->pipe.buffered() : 0;
        rt.memory.store32(address + 36, p->attr);
        rt.memory.store32(address + 40, p->pipe.capacity());
        rt.memory.store32(address + 44, static_cast<uint32_t>(free_bytes));
        rt.memory.store32(address + 48, static_cast<uint32_t>(p->pipe.pending_sends()));
        rt.memory.store32(address + 52, static_cast<uint32_t>(p->pipe.pending_receives()));
    }
    finish(ctx, 0);
}

}  // namespace

void reset_msg_pipes_for_tests() { pipes().clear(); }

void register_msg_pipes(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateMsgPipe", create_msg_pipe);
    registrar.add(sync::threadman, "sceKernelDeleteMsgPipe", delete_msg_pipe);
    registrar.add(sync::threadman, "sceKernelSendMsgPipe", make_send(true));
    registrar.add(sync::threadman, "sceKernelSendMsgPipeCB", make_send(true));
    registrar.add(sync::threadman, "sceKernelTrySendMsgPipe", make_send(false));
    registrar.add(sync::threadman, "sceKernelReceiveMsgPipe", make_receive(true));
    registrar.add(sync::threadman, "sceKernelReceiveMsgPipeCB", make_receive(true));
    registrar.add(sync::threadman, "sceKernelTryReceiveMsgPipe", make_receive(false));
    registrar.add(sync::threadman, "sceKernelCancelMsgPipe", cancel_msg_pipe);
    registrar.add(sync::threadman, "sceKernelReferMsgPipeStatus", refer_msg_pipe_status);
}

}  // namespace halvard
