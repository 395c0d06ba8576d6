// A wait refused inside an interrupt answers 0x800201A7 and leaves nothing queued:
// no waiter entry, no pipe request, no pool ticket, no raised work-area count.

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace hle_test {
namespace {

// Puts synchronisation objects into states where a wait could not be met at once, then makes each
// wait call while the kernel is marked as being inside an interrupt. Each call must answer the
// refusal code, and a count read afterwards from the kernel's tables, the guest work area or a
// status record must be zero. The cases capture the objects' uids and addresses, so the setup has
// to come before the table.
class RefusedWaits : public SyncTest {
protected:
    // The size goes into the record's first word before the call, which takes from it how much it
    // may write. The offset must lie within that size: 52 in a 56-byte record is its last word.
    uint32_t status_word(const char* function, uint32_t uid, uint32_t size, uint32_t offset) {
        const uint32_t record = scratch + 0x800;
        memory().store32(record, size);
        tm(function, {uid, record});
        return memory().load32(record + offset);
    }
};

TEST_F(RefusedWaits, LeaveNoTraceInAnyObject) {
    make_current_thread();
    const uint32_t sema = tm("sceKernelCreateSema", {0, 0, 0, 1});
    const uint32_t flag = tm("sceKernelCreateEventFlag", {0, 0, 0});
    const uint32_t mutex = tm("sceKernelCreateMutex", {0, 0, 0});
    const uint32_t lw = scratch + 0x200;
    tm("sceKernelCreateLwMutex", {lw, 0, 0, 0});
    const uint32_t box = tm("sceKernelCreateMbx", {0, 0, 0});
    const uint32_t pipe = tm("sceKernelCreateMsgPipe", {0, 2, 0, 4, 0});
    // Fills the 4-byte buffer, so a further send of 4 bytes finds no room.
    tm("sceKernelTrySendMsgPipe", {pipe, scratch, 4, 0, 0});
    const uint32_t empty_pipe = tm("sceKernelCreateMsgPipe", {0, 2, 0, 4, 0});
    const uint32_t fpl = tm("sceKernelCreateFpl", {0, 2, 0, 16, 1, 0});
    const uint32_t block = scratch + 0x300;
    tm("sceKernelTryAllocateFpl", {fpl, block});
    const uint32_t vpl = tm("sceKernelCreateVpl", {0, 2, 0, 64, 0});
    // Takes 56 of the 64 bytes, which leaves too little for the 16 that the refused call asks for.
    tm("sceKernelTryAllocateVpl", {vpl, 56, 0});
    // The mutexes are held by a thread other than the caller.
    k().mutexes.at(int32_t(mutex)).owner = 0x7777;
    k().mutexes.at(int32_t(mutex)).count = 1;
    // The word at offset 16 of the work area holds the uid under which the kernel keeps the mutex.
    const int32_t lw_uid = int32_t(memory().load32(lw + 16));
    k().mutexes.at(lw_uid).owner = 0x7777;
    k().mutexes.at(lw_uid).count = 1;

    struct Case {
        const char* module;
        const char* function;
        std::vector<uint32_t> args;
        std::function<uint32_t()> left;  // what the object still holds for the caller
    };
    // The inner lambda copies uid, because the parameter is gone by the time the count is taken.
    auto queued = [&](auto& table, uint32_t uid) {
        return [&table, uid] { return static_cast<uint32_t>(table.at(int32_t(uid)).waiters.size()); };
    };
    const std::vector<Case> cases = {
        {"ThreadManForUser", "sceKernelWaitSema", {sema, 1, 0}, queued(k().semaphores, sema)},
        {"ThreadManForUser", "sceKernelWaitSemaCB", {sema, 1, 0}, queued(k().semaphores, sema)},
        {"ThreadManForUser", "sceKernelWaitEventFlag", {flag, 1, 0, 0, 0}, queued(k().event_flags, flag)},
        {"ThreadManForUser", "sceKernelLockMutex", {mutex, 1, 0}, queued(k().mutexes, mutex)},
        {"Kernel_Library", "sceKernelLockLwMutex", {lw, 1, 0},
         [&] { return uint32_t(k().mutexes.at(lw_uid).waiters.size()) + memory().load32(lw + 12); }},
        {"ThreadManForUser", "sceKernelReceiveMbx", {box, 0, 0}, queued(k().mailboxes, box)},
        {"ThreadManForUser", "sceKernelSendMsgPipe", {pipe, scratch, 4, 0, 0, 0},
         [&] { return status_word("sceKernelReferMsgPipeStatus", pipe, 56, 48); }},
        {"ThreadManForUser", "sceKernelReceiveMsgPipe", {empty_pipe, scratch, 4, 0, 0, 0},
         [&] { return status_word("sceKernelReferMsgPipeStatus", empty_pipe, 56, 52); }},
        {"ThreadManForUser", "sceKernelAllocateFpl", {fpl, 0, 0},
         [&] { return status_word("sceKernelReferFplStatus", fpl, 56, 52); }},
        {"ThreadManForUser", "sceKernelAllocateVpl", {vpl, 16, 0, 0},
         [&] { return status_word("sceKernelReferVplStatus", vpl, 52, 48); }},
    };
    for (const Case& c : cases) {
        k().in_interrupt = true;
        const corvane::HleHandler handler = *runtime->find_hle(c.module, nid(c.module, c.function));
        // Six-argument calls go past a3: argument 4 lands in t0 and argument 5 in t1.
        for (unsigned i = 0; i < c.args.size(); ++i)
            cpu().gpr[i < 4 ? reg::a0 + i : reg::t0 + (i - 4)] = c.args[i];
        handler(*runtime, cpu());
        // Cleared before left() runs, since some of the counts come from kernel calls of their
        // own.
        k().in_interrupt = false;
        EXPECT_EQ(cpu().gpr[reg::v0], 0x800201A7u) << c.function;
        EXPECT_EQ(c.left(), 0u) << c.function;
    }
    // The fixed pool's next allocation is not held up by a ticket of the refused wait.
    tm("sceKernelFreeFpl", {fpl, memory().load32(block)});
    EXPECT_EQ(tm("sceKernelTryAllocateFpl", {fpl, 0}), 0u);
}

}  // namespace
}  // namespace hle_test
