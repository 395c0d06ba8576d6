// Mailboxes of the thread manager: queues of guest message addresses, never
// dereferenced. The records are the kernel's; a send serves a waiting receiver at
// once, so a queued message and a waiting receiver never coexist.

#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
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

constexpr uint32_t attr_priority_messages = 0x400;

// The mailbox the call names in a0, or null with v0 set.
Mailbox* named_mailbox(AllegrexContext& ctx) {
    return sync::found_or_refuse(sync::find_in(kernel().mailboxes, arg_i32(ctx, 0)), ctx,
                                 sync_error::unknown_mailbox);
}

void create_mbx(Runtime& rt, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (kernel_objects_full(k.mailboxes.size())) {
        finish(ctx, kernel_error::no_memory);
        return;
    }
    const int32_t uid = k.next_uid++;
    Mailbox box;
    box.name = read_cstring(rt.memory, arg(ctx, 0), 32);
    box.attr = arg(ctx, 1);
    if (box.attr & attr_priority_messages)
        log_once("mbx-priority", "[kernel] mailbox \"" + box.name +
                                     "\" asks for messages in priority order; they are delivered in the order "
                                     "they were sent");
    k.mailboxes[uid] = std::move(box);
    finish(ctx, static_cast<uint32_t>(uid));
}

void delete_mbx(Runtime&, AllegrexContext& ctx) {
    sync::delete_queued(kernel().mailboxes, ctx, sync_error::unknown_mailbox);
}

void send_mbx(Runtime&, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Mailbox* box = named_mailbox(ctx);
    if (box == nullptr)
        return;
    box->messages.push_back(arg(ctx, 1));
    // The receiver becomes ready only after the sender's result is set, so it never
    // preempts the sender inside this call.
    finish(ctx, 0);
    kernel().release_mailbox_waiters(uid);
}

// Takes the front message for a caller that need not wait.
void take_message(Runtime& rt, Mailbox& box, uint32_t result_address) {
    sync::store_if(rt.memory, result_address, box.messages.front());
    box.messages.pop_front();
}

void poll_mbx(Runtime& rt, AllegrexContext& ctx) {
    Mailbox* box = named_mailbox(ctx);
    if (box == nullptr)
        return;
    if (box->messages.empty()) {
        finish(ctx, sync_error::mailbox_no_message);
        return;
    }
    take_message(rt, *box, arg(ctx, 1));
    finish(ctx, 0);
}

void receive_mbx(Runtime& rt, AllegrexContext& ctx) {
    const int32_t uid = arg_i32(ctx, 0);
    Mailbox* box = named_mailbox(ctx);
    if (box == nullptr)
        return;
    if (box->waiters.empty() && !box->messages.empty()) {
        take_message(rt, *box, arg(ctx, 1));
        finish(ctx, 0);
        return;
    }
    WaitState wait = sync::queue_wait(WaitType::mailbox, uid, arg(ctx, 2));
    wait.result_address = arg(ctx, 1);
    sync::queue_and_block(ctx, box->waiters, wait);
}

}  // namespace

void register_mailboxes(HleRegistrar& registrar) {
    registrar.add(sync::threadman, "sceKernelCreateMbx", create_mbx);
    registrar.add(sync::threadman, "sceKernelDeleteMbx", delete_mbx);
    registrar.add(sync::threadman, "sceKernelSendMbx", send_mbx);
    registrar.add(sync::threadman, "sceKernelPollMbx", poll_mbx);
    registrar.try_add(sync::threadman, "sceKernelReceiveMbx", receive_mbx);
    registrar.add(sync::threadman, "sceKernelReceiveMbxCB", receive_mbx);
}

}  // namespace halvard
