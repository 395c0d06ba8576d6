// Mailboxes: message order, the priority notice, a send that serves a waiting receiver
// without preempting the sender, receives without a result address, deletes and
// time-outs.

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace hle_test {
namespace {

class Mailboxes : public SyncTest {
protected:
    // The name goes into fresh scratch memory on each call, so a test can create several mailboxes
    // without overwriting an earlier name.
    int32_t create(const std::string& name, uint32_t attr = 0) {
        return static_cast<int32_t>(tm("sceKernelCreateMbx", {text(name), attr, 0}));
    }
};

TEST_F(Mailboxes, MessagesLeaveInTheOrderTheyWereSentWhateverTheirValue) {
    make_current_thread();
    const uint32_t box = u(create("box"));
    const uint32_t result = word(0xAAAA);
    // Zero and 0xFFFFFFFF are sent because either might be mistaken for a null message or an empty
    // queue.
    for (uint32_t message : {0x08901000u, 0u, 0xFFFFFFFFu})
        EXPECT_EQ(tm("sceKernelSendMbx", {box, message}), 0u);
    EXPECT_EQ(tm("sceKernelReceiveMbx", {box, result, 0}), 0u);
    EXPECT_EQ(memory().load32(result), 0x08901000u);
    // The second message is the 0, so the result word changes from 0x08901000 to 0 as proof of
    // delivery.
    EXPECT_EQ(tm("sceKernelPollMbx", {box, result}), 0u);
    EXPECT_EQ(memory().load32(result), 0u);
    EXPECT_EQ(tm("sceKernelReceiveMbxCB", {box, 0, 0}), 0u);  // taken without a result address
    // The third message was consumed although it had nowhere to go, so the mailbox is now empty
    // and the poll fails.
    EXPECT_EQ(tm("sceKernelPollMbx", {box, result}), 0x800201B2u);
    EXPECT_EQ(memory().load32(result), 0u);
    for (const char* function : {"sceKernelDeleteMbx", "sceKernelSendMbx", "sceKernelPollMbx", "sceKernelReceiveMbx"})
        EXPECT_EQ(tm(function, {0x7777, result, 0}), 0x8002019Bu) << function;
    // Queued messages go with the mailbox.
    tm("sceKernelSendMbx", {box, 1});
    tm("sceKernelSendMbx", {box, 2});
    EXPECT_EQ(tm("sceKernelDeleteMbx", {box}), 0u);
    EXPECT_EQ(k().mailboxes.count(int32_t(box)), 0u);
}

TEST_F(Mailboxes, ThePriorityNoticeIsPrintedOnceNamingTheFirst) {
    testing::internal::CaptureStderr();
    create("first", 0x400);
    // The second mailbox asks for priority order too, with the same attribute, but adds no line;
    // the plain one has nothing to announce.
    create("second", 0x400);
    create("plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] mailbox \"first\" asks for messages in priority order; they are delivered in the order they "
              "were sent\n");
}

TEST_F(Mailboxes, AWokenReceiverDoesNotPreemptTheSender) {
    const int32_t box = create("box");
    const uint32_t result = word(0);
    // The receiver has to be waiting before main sends, otherwise the message would just be queued
    // and the test would prove nothing about waking.
    start("receiver", routine({tm_block("sceKernelReceiveMbx", {u(box), result, 0}), note("receiver"),
                               record([&] { return "got=" + hex(memory().load32(result)); }), exit_thread()}),
          16);
    // The message goes straight to the waiting receiver, hence "queued=0". Main still notes the
    // send and the count first; the receiver gets its turn when main delays.
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),  // the receiver waits
        tm_block("sceKernelSendMbx", {u(box), 0x08904400}), note("send"),
        record([&] { return "queued=" + std::to_string(k().mailboxes.at(box).messages.size()); }),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    const std::vector<std::string> expected = {"send=0x00000000", "queued=0", "receiver=0x00000000",
                                               "got=0x08904400"};
    EXPECT_EQ(events, expected);
}

TEST_F(Mailboxes, ATimedOutReceiverLeavesTheQueueAndDeleteEndsTheRest) {
    const int32_t box = create("box");
    // The receiver gives up after 200 microseconds while main sleeps for 500, so the wait is long
    // over when the message is sent.
    const uint32_t timeout = word(200), late_result = word(0xAAAA), result = word(0);
    start("late", routine({tm_block("sceKernelReceiveMbx", {u(box), late_result, timeout}), note("late"),
                           exit_thread()}),
          16);
    const uint32_t deleted_entry =
        routine({tm_block("sceKernelReceiveMbx", {u(box), 0, 0}), note("deleted"), exit_thread()});
    run_to_stop(routine({
        tm_block("sceKernelDelayThread", {500}),
        tm_block("sceKernelSendMbx", {u(box), 0x1234}),
        tm_block("sceKernelReceiveMbx", {u(box), result, 0}), note("main"),  // at once: nobody waits now
        [&](Context& ctx, uint32_t next) {
            // This receiver is started after main has taken the message, or it would get the
            // message itself. The delay that follows lets it begin waiting before the delete.
            start("deleted", deleted_entry, 16);
            ctx.pc = next;
        },
        tm_block("sceKernelDelayThread", {100}),
        tm_block("sceKernelDeleteMbx", {u(box)}), note("delete"),
        stop(),
    }));
    // Here the woken thread's note comes before main's "delete", so a delete lets its waiter run
    // first, unlike a send.
    const std::vector<std::string> expected = {"late=0x800201A8", "main=0x00000000", "deleted=0x800201B5",
                                               "delete=0x00000000"};
    EXPECT_EQ(events, expected);
    // The time-out word is written back with the time left, 0 after an expired wait. The late
    // receiver's result keeps its 0xAAAA, as the message sent later was not given to it.
    EXPECT_EQ(memory().load32(timeout), 0u);
    EXPECT_EQ(memory().load32(late_result), 0xAAAAu);
    EXPECT_EQ(memory().load32(result), 0x1234u);
}

}  // namespace
}  // namespace hle_test
