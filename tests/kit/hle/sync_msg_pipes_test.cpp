// Message pipes as the guest sees them: waits that complete at once or later, partial
// transfers and time-outs, hand-off pipes, cancels, deletes, the status record, and
// the checks of the message before the pipe copies it.

#include <gtest/gtest.h>

#include "kit/hle/hle_helpers.h"
#include "sync_fixture.h"

namespace hle_test {
namespace {

// Fixture for the guest's message pipe calls. A test creates pipes, builds guest routines from
// blocks, starts waiter threads and runs main until its stop block; blocks append to events, and
// the test compares that list with the expected one, so the order of the entries checks the
// scheduling as well as the results.
class MsgPipes : public SyncTest {
protected:
    // Returns the raw answer of the call: the pipe's uid, or an error code when the create fails,
    // which the partition test relies on.
    uint32_t create(uint32_t capacity, uint32_t attr = 0, const std::string& name = "pipe") {
        return tm("sceKernelCreateMsgPipe", {text(name), 2, attr, capacity, 0});
    }
    // count bytes first, first + 1, ... in guest memory.
    uint32_t message(uint32_t count, uint8_t first) {
        // The string of x's only obtains count bytes of guest memory; the loop then overwrites
        // them with the real message.
        const uint32_t address = text(std::string(count, 'x'));
        for (uint32_t i = 0; i < count; ++i)
            memory().store8(address + i, static_cast<uint8_t>(first + i));
        return address;
    }
    // Bytes are printed as decimal numbers separated by spaces, so an expected string such as "1 2
    // 3" reads directly as the message.
    std::string guest_bytes(uint32_t address, uint32_t count) {
        std::string out;
        for (uint32_t i = 0; i < count; ++i)
            out += (i ? " " : "") + std::to_string(memory().load8(address + i));
        return out;
    }
    // Free bytes, pending sends and pending receives from the status record.
    std::string status(uint32_t pipe) {
        // The record lies at scratch + 0x800, clear of the receive buffers that tests keep at
        // 0x600 and 0x700. Its size word must be 56 before the call, or the record is not filled
        // and old contents would be read.
        const uint32_t record = scratch + 0x800;
        memory().store32(record, 56);
        tm("sceKernelReferMsgPipeStatus", {pipe, record});
        return "free=" + std::to_string(memory().load32(record + 44)) +
               " sends=" + std::to_string(memory().load32(record + 48)) +
               " receives=" + std::to_string(memory().load32(record + 52));
    }
    // Mode 0 asks for the whole message and mode 1 accepts a part. The result and timeout
    // arguments are guest addresses: the count of moved bytes goes to result, and a timeout
    // address of 0 means waiting without a limit.
    Block send(uint32_t pipe, uint32_t address, uint32_t size, uint32_t mode, uint32_t result, uint32_t timeout = 0) {
        return tm_block("sceKernelSendMsgPipe", {pipe, address, size, mode, result, timeout});
    }
    Block receive(uint32_t pipe, uint32_t address, uint32_t size, uint32_t mode, uint32_t result,
                  uint32_t timeout = 0) {
        return tm_block("sceKernelReceiveMsgPipe", {pipe, address, size, mode, result, timeout});
    }
    // Reads the words when the block runs, not when the routine is built, so it shows what earlier
    // blocks stored.
    Block words(const std::string& label, std::initializer_list<uint32_t> addresses) {
        // The addresses are copied into a vector because the array behind an initializer_list is
        // gone by the time the recorded lambda runs.
        const std::vector<uint32_t> list(addresses);
        return record([this, label, list] {
            std::string out = label + ":";
            for (uint32_t a : list)
                out += " " + std::to_string(memory().load32(a));
            return out;
        });
    }
};

TEST_F(MsgPipes, ASendThatDoesNotFitWaitsUntilAReceiveMakesRoom) {
    const uint32_t pipe = create(16);
    const uint32_t r_main = word(0), r_sender = word(0), r_receive = word(0), buffer = word(0) + 0x100;
    // Priority 40 is worse than main's, so this thread first runs when main delays. Main's 10
    // bytes are in the pipe by then, and only 6 of the sender's fit.
    start("sender", routine({send(pipe, message(10, 101), 10, 0, r_sender), note("sender"), exit_thread()}), 40);
    run_to_stop(routine({
        send(pipe, message(10, 1), 10, 0, r_main), note("first"),
        tm_block("sceKernelDelayThread", {100}),  // the sender waits
        record([&] { return status(pipe); }),
        receive(pipe, buffer, 10, 0, r_receive), note("receive"),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return status(pipe) + " got=" + guest_bytes(buffer, 10); }),
        words("results", {r_main, r_sender, r_receive}),
        tm_block("sceKernelSendMsgPipe", {pipe, 0, 0, 0, r_main, 0}), note("empty send"),
        tm_block("sceKernelTryReceiveMsgPipe", {pipe, buffer, 0, 0, r_receive}), note("empty receive"),
        words("empties", {r_main, r_receive}),
        stop(),
    }));
    // The receive takes main's 10 bytes and lets the sender's remaining 4 in, which leaves 6 + 4 =
    // 10 buffered and 6 free. The sender's result is the full 10, not just the last 4 moved, and
    // the empty calls overwrite the earlier 10s with 0.
    const std::vector<std::string> expected = {
        "first=0x00000000",
        "free=0 sends=1 receives=0",  // 6 of its bytes are already in
        "receive=0x00000000",
        "sender=0x00000000",
        "free=6 sends=0 receives=0 got=1 2 3 4 5 6 7 8 9 10",
        "results: 10 10 10",
        "empty send=0x00000000",
        "empty receive=0x00000000",
        "empties: 0 0",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(MsgPipes, CallsThatNeverWait) {
    // The calls below are made directly from the test rather than from a guest routine, so a
    // current thread has to be set up first.
    make_current_thread();
    const uint32_t pipe = create(16), handoff = create(0);
    const uint32_t result = word(0), buffer = scratch + 0x600;
    // Leaves 12 bytes in the pipe of 16, the starting point for the table below.
    ASSERT_EQ(tm("sceKernelTrySendMsgPipe", {pipe, message(12, 1), 12, 0, result}), 0u);
    struct Case {
        const char* function;
        uint32_t uid, address, size, mode, code, stored;
    };
    // The rows run in order and build on each other: 12 bytes are there, the partial send adds 4
    // to make 16, and the partial receive of 16 empties the pipe for the row after it. A stored
    // value of 0xAA means that the result word was left alone.
    const Case cases[] = {
        {"sceKernelTrySendMsgPipe", pipe, message(8, 20), 8, 0, 0x800201B3, 0xAA},
        {"sceKernelTryReceiveMsgPipe", pipe, buffer, 16, 0, 0x800201B4, 0xAA},  // 12 of 16 there
        {"sceKernelTrySendMsgPipe", pipe, message(8, 20), 8, 1, 0, 4},
        {"sceKernelTrySendMsgPipe", handoff, message(8, 20), 8, 1, 0x800201B3, 0xAA},
        {"sceKernelTryReceiveMsgPipe", pipe, buffer, 17, 1, 0x800201BC, 0xAA},  // more than the pipe holds
        {"sceKernelTryReceiveMsgPipe", pipe, buffer, 16, 1, 0, 16},
        {"sceKernelTryReceiveMsgPipe", pipe, buffer, 1, 1, 0x800201B4, 0xAA},
        {"sceKernelTryReceiveMsgPipe", handoff, buffer, 1, 1, 0x800201B4, 0xAA},
        {"sceKernelTrySendMsgPipe", 0x7777, message(1, 0), 1, 0, 0x8002019E, 0xAA},
        {"sceKernelTryReceiveMsgPipe", 0x7777, buffer, 1, 0, 0x8002019E, 0xAA},
    };
    for (const Case& c : cases) {
        // Each row starts from the marker again, so a refused call that wrote a count would show
        // up.
        memory().store32(result, 0xAA);
        EXPECT_EQ(tm(c.function, {c.uid, c.address, c.size, c.mode, result}), c.code) << c.function << " " << c.size;
        EXPECT_EQ(memory().load32(result), c.stored) << c.function << " " << c.size;
    }
    // The successful receive delivered 1 to 12 and then 20 to 23, so offset 10 spans the join of
    // the two messages. It also shows that the refused receives after it left the buffer as it
    // was.
    EXPECT_EQ(guest_bytes(buffer + 10, 6), "11 12 20 21 22 23");
    // The functions outside the table must answer an unknown uid in the same way, even with zeros
    // for all their other arguments.
    for (const char* function : {"sceKernelDeleteMsgPipe", "sceKernelCancelMsgPipe", "sceKernelReferMsgPipeStatus",
                                 "sceKernelSendMsgPipe", "sceKernelReceiveMsgPipe"})
        EXPECT_EQ(tm(function, {0x7777, 0, 0, 0, 0, 0}), 0x8002019Eu) << function;
}

// The message is checked before any host memory is sized by it: a buffered pipe refuses
// a message that it could never hold, first, and a range outside guest memory is refused
// rather than sent as zeros. A receive larger than the pipe is refused at once too,
// rather than waiting for ever, before its buffer is looked at. A size with its top bit
// set is a negative length, refused as a range outside guest memory before anything else.
TEST_F(MsgPipes, AMessageOutsideGuestMemoryOrLargerThanThePipeIsRefused) {
    make_current_thread();
    const uint32_t pipe = create(16), handoff = create(0);
    // First address past guest memory; a message of 4 bytes at ram_end - 2 has its first two bytes
    // inside and its last two outside.
    const uint32_t ram_end = 0x08000000 + ram_size;
    struct Case {
        uint32_t uid, address, size, code;
    };
    // The size 0xFFFFFFF0 at 0x08900000 is chosen for its sum: in 32 bits it wraps to 0x088FFFF0,
    // so a check that only compared address + size with the end of memory would let it pass. The
    // size 17 is one more than the buffered pipe holds, and a zero size succeeds even at a bad
    // address.
    const Case cases[] = {
        {pipe, 0x00000100, 4, 0x800200D3},
        {pipe, ram_end - 2, 4, 0x800200D3},
        {handoff, 0x08900000, 0xFFFFFFF0, 0x800200D3},
        {pipe, message(17, 0), 17, 0x800201BC},
        {pipe, 0x00000100, 17, 0x800201BC},  // both wrong: the size answers
        {pipe, 0x00000100, 0, 0},  // nothing to copy
        {pipe, message(4, 0), 0xFFFFFFFF, 0x800200D3},
        {pipe, message(4, 0), 0x80000000, 0x800200D3},
        {handoff, message(4, 0), 0xFFFFFFFF, 0x800200D3},
    };
    // The waiting sends can be called directly here because each row is answered before any wait:
    // it is refused, or it has nothing to send.
    for (const char* function : {"sceKernelSendMsgPipe", "sceKernelSendMsgPipeCB", "sceKernelTrySendMsgPipe"}) {
        for (const Case& c : cases) {
            for (const uint32_t mode : {0u, 1u})
                EXPECT_EQ(tm(function, {c.uid, c.address, c.size, mode, 0, 0}), c.code)
                    << function << " " << hex(c.address) << " " << c.size << " mode " << mode;
        }
    }
    // One marker serves all the receives below; since each of them is refused, it must still be
    // 0xAA after the loops.
    const uint32_t result = word(0xAA);
    struct Receive {
        uint32_t uid, address, size, code;
    };
    // The limit by capacity is tried only on the buffered pipe. The hand-off pipe has capacity 0
    // and gets only a negative length, which must answer 0x800200D3 and not the size error.
    const Receive receives[] = {
        {pipe, scratch + 0x600, 17, 0x800201BC},        {pipe, 0x00000100, 17, 0x800201BC},
        {pipe, scratch + 0x600, 0xFFFFFFFF, 0x800200D3}, {pipe, scratch + 0x600, 0x80000000, 0x800200D3},
        {handoff, scratch + 0x600, 0xFFFFFFFF, 0x800200D3},
    };
    for (const char* function :
         {"sceKernelReceiveMsgPipe", "sceKernelReceiveMsgPipeCB", "sceKernelTryReceiveMsgPipe"}) {
        for (const Receive& c : receives) {
            for (const uint32_t mode : {0u, 1u})
                EXPECT_EQ(tm(function, {c.uid, c.address, c.size, mode, result, 0}), c.code)
                    << function << " " << hex(c.size) << " mode " << mode;
        }
    }
    EXPECT_EQ(memory().load32(result), 0xAAu);
    // Full free space and no pending requests show that the refused calls neither moved bytes nor
    // left a waiter behind.
    EXPECT_EQ(status(pipe), "free=16 sends=0 receives=0");
    EXPECT_EQ(status(handoff), "free=0 sends=0 receives=0");
}

TEST_F(MsgPipes, AHandOffPipeMovesBytesFromSenderToReceiver) {
    const uint32_t handoff = create(0);
    const uint32_t r_sender = word(0), r_main = word(0), r3 = word(0), r5 = word(0);
    const uint32_t buffer = scratch + 0x600, b3 = scratch + 0x700, b5 = scratch + 0x710;
    // Priority 16 is better than main's, so the sender runs first and is already waiting when main
    // takes its first status.
    start("sender", routine({send(handoff, message(8, 1), 8, 0, r_sender), note("sender"), exit_thread()}), 16);
    // Both receivers are only built here and started later from main's routine; if they waited
    // already, they would compete with main for the sender's 8 bytes.
    const uint32_t three = routine({receive(handoff, b3, 3, 0, r3), note("r3"), exit_thread()});
    const uint32_t five = routine({receive(handoff, b5, 5, 0, r5), note("r5"), exit_thread()});
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),  // the sender waits for a receiver
        record([&] { return status(handoff); }),
        receive(handoff, buffer, 8, 0, r_main), note("receive"),
        tm_block("sceKernelDelayThread", {100}),
        [&](Context& ctx, uint32_t next) {
            // The priorities 16 and 17 make the thread for 3 bytes queue before the one for 5,
            // which fixes how the 8 bytes are split: 11 to 13, then 14 to 18.
            start("three", three, 16);
            start("five", five, 17);
            // A block written by hand has to move the program counter on itself, or the routine
            // would not reach its next step.
            ctx.pc = next;
        },
        tm_block("sceKernelDelayThread", {100}),  // both receivers wait
        tm_block("sceKernelTrySendMsgPipe", {handoff, message(8, 11), 8, 0, r_main}), note("try"),
        words("sent", {r_main}),
        tm_block("sceKernelDelayThread", {100}),
        words("results", {r_sender, r3, r5}),
        record([&] { return guest_bytes(buffer, 8) + " | " + guest_bytes(b3, 3) + " | " + guest_bytes(b5, 5); }),
        stop(),
    }));
    // A waiter's transfer completes with main's call, and the waiter, of the higher
    // priority, runs at once.
    const std::vector<std::string> expected = {
        "free=0 sends=1 receives=0",
        "sender=0x00000000",
        "receive=0x00000000",
        "r3=0x00000000",
        "r5=0x00000000",
        "try=0x00000000",
        "sent: 8",
        "results: 8 3 5",
        "1 2 3 4 5 6 7 8 | 11 12 13 | 14 15 16 17 18",
    };
    // The try succeeds for all 8 bytes because the waiting receives want 3 + 5; with capacity 0
    // there is no buffer that could take a remainder.
    EXPECT_EQ(events, expected);
}

TEST_F(MsgPipes, TimeOutsKeepPartialTransfersInThePipe) {
    const uint32_t pipe = create(16);
    // The result words start at 0xAA so that a stored 0 can be told from no store at all. The
    // timeout words hold 1000 µs, and main's delays of 2000 outlast them.
    const uint32_t r_receiver = word(0xAA), t_receiver = word(1000), r_sender = word(0xAA), t_sender = word(1000);
    const uint32_t r_main = word(0), buffer = scratch + 0x600;
    // Better priority than main's, so the receive for 10 bytes is waiting before main sends
    // anything.
    start("receiver", routine({receive(pipe, buffer, 10, 0, r_receiver, t_receiver), note("receiver"), exit_thread()}),
          16);
    // Built now but started only after the receiver has timed out and the pipe holds 10 bytes
    // again.
    const uint32_t sender = routine({send(pipe, message(10, 101), 10, 0, r_sender, t_sender), note("sender"),
                                     exit_thread()});
    run_to_stop(routine({
        tm_block("sceKernelTrySendMsgPipe", {pipe, message(6, 1), 6, 1, r_main}),  // into the waiting receive
        record([&] { return status(pipe); }),
        tm_block("sceKernelDelayThread", {2000}),
        words("receiver", {r_receiver, t_receiver}),
        record([&] { return status(pipe); }),
        tm_block("sceKernelSendMsgPipe", {pipe, message(4, 7), 4, 0, r_main, 0}),
        [&](Context& ctx, uint32_t next) {
            // With 10 of 16 bytes used, 6 of the sender's 10 go in and the other 4 make it wait
            // until its time is up.
            start("sender", sender, 16);
            ctx.pc = next;
        },
        tm_block("sceKernelDelayThread", {2000}),
        words("sender", {r_sender, t_sender}),
        record([&] { return status(pipe); }),
        tm_block("sceKernelReceiveMsgPipe", {pipe, buffer, 16, 0, r_main, 0}), note("drain"),
        record([&] { return guest_bytes(buffer, 16); }),
        stop(),
    }));
    // The two sides differ in what a time-out reports. The receiver's 6 bytes went straight into
    // its request, which is why free was still 16; they return to the pipe and it reports 0. The
    // sender's 6 bytes stay in the pipe and it reports 6. Both timeout words end at 0, and the
    // drain finds the bytes in sending order.
    const std::vector<std::string> expected = {
        "free=16 sends=0 receives=1",
        "receiver=0x800201A8",
        "receiver: 0 0",
        "free=10 sends=0 receives=0",  // the 6 bytes went back to the front
        "sender=0x800201A8",
        "sender: 6 0",
        "free=0 sends=0 receives=0",
        "drain=0x00000000",
        "1 2 3 4 5 6 7 8 9 10 101 102 103 104 105 106",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(MsgPipes, APartialReceiveEndsWithWhatIsThereAndAWholeOneWaits) {
    const uint32_t pipe = create(16);
    // The word zero gives the address of a timeout of 0, which ends a wait at once; passing 0 as
    // the address itself would mean no time limit.
    const uint32_t result = word(0), buffer = scratch + 0x600, zero = word(0);
    run_to_stop(routine({
        tm_block("sceKernelTrySendMsgPipe", {pipe, message(4, 1), 4, 0, result}),
        receive(pipe, buffer, 10, 1, result), note("partial"),
        words("got", {result}),
        tm_block("sceKernelTrySendMsgPipe", {pipe, message(4, 1), 4, 0, result}),
        receive(pipe, buffer, 10, 0, result, zero), note("whole"),  // would wait: the 0 µs timeout ends it
        words("after", {result, zero}),
        record([&] { return status(pipe); }),
        stop(),
    }));
    // The partial receive ends with the 4 bytes there. The whole one takes 4 of the 10 it wants,
    // times out, and gives them back, so its count is 0 and free is 16 - 4 = 12.
    const std::vector<std::string> expected = {"partial=0x00000000", "got: 4", "whole=0x800201A8", "after: 0 0",
                                               "free=12 sends=0 receives=0"};
    EXPECT_EQ(events, expected);
}

// A cancel or a delete ends the waits at once: waiters of a better priority than main
// run before main goes on, and a cancel decides a wait even when the pipe is deleted
// before the waiter runs again.
TEST_F(MsgPipes, CancelAndDeleteEndTheWaits) {
    // Each way to end a wait gets its own pipe: a cancel, a delete, and a cancel followed by a
    // delete, the last on a buffered and on a hand-off pipe.
    const uint32_t pipe = create(4), doomed = create(4), cancelled = create(4), handoff = create(0);
    const uint32_t sends = word(0xAA), receives = word(0xAA), r_doomed = word(0xAA);
    // Threads a and b share this one routine, so both write the same "sender" entry and the
    // expected list holds it twice.
    const uint32_t sender_entry = routine({send(pipe, message(4, 1), 4, 0, 0), note("sender"), exit_thread()});
    start("a", sender_entry, 16);
    start("b", sender_entry, 17);
    // The pipe is empty, so this receive waits until the delete; its result word starts at 0xAA
    // and must come back as 0.
    start("c", routine({receive(doomed, scratch + 0x600, 4, 0, r_doomed), note("c"), exit_thread()}), 18);
    start("d", routine({receive(cancelled, scratch + 0x600, 4, 0, 0), note("d"), exit_thread()}), 19);
    start("e", routine({send(handoff, message(4, 1), 4, 0, 0), note("e"), exit_thread()}), 20);
    run_to_stop(routine({
        tm_block("sceKernelTrySendMsgPipe", {pipe, message(4, 50), 4, 0, 0}),  // full: a and b wait
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return status(pipe); }),
        tm_block("sceKernelCancelMsgPipe", {pipe, sends, receives}), note("cancel"),
        words("counts", {sends, receives}),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return status(pipe); }),
        tm_block("sceKernelDeleteMsgPipe", {doomed}), note("delete"),
        tm_block("sceKernelDelayThread", {100}),
        words("doomed", {r_doomed}),
        tm_block("sceKernelCancelMsgPipe", {cancelled, 0, 0}),
        tm_block("sceKernelDeleteMsgPipe", {cancelled}),
        tm_block("sceKernelCancelMsgPipe", {handoff, 0, 0}),
        tm_block("sceKernelDeleteMsgPipe", {handoff}),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    // The waiters' entries stand before "cancel" and "delete" because their priorities, 16 to 18,
    // are better than main's. After the cancel all 4 bytes are free: the guest's cancel also
    // empties the buffer, whereas MessagePipe::cancel alone keeps it. Threads d and e answer
    // 0x800201A9, the code of the cancel, not the 0x800201B5 of the delete.
    const std::vector<std::string> expected = {
        "free=0 sends=2 receives=0", "sender=0x800201A9", "sender=0x800201A9",
        "cancel=0x00000000",         "counts: 2 0",       "free=4 sends=0 receives=0",
        "c=0x800201B5",              "delete=0x00000000", "doomed: 0",
        "d=0x800201A9",              "e=0x800201A9",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(MsgPipes, StatusRecordOnlyForAFullSizeWord) {
    // The name fills all 32 bytes of its field, the case where no room is left for a terminator.
    const uint32_t pipe = create(16, 0x4000, std::string(32, 'p'));
    make_current_thread();
    tm("sceKernelTrySendMsgPipe", {pipe, message(5, 0), 5, 0, 0});
    const uint32_t record_address = scratch + 0x800;
    // The fill reaches 8 bytes past the 56 of the record, so a write beyond its end can be seen as
    // well as a field that was not written.
    for (uint32_t i = 0; i < 64; ++i)
        memory().store8(record_address + i, 0xAA);
    // A size word of 52 is 4 short of the full record: the call still answers 0, but the word
    // after it must keep its 0xAA filling.
    memory().store32(record_address, 52);
    // Error output is captured only to keep it out of the test log; the text is dropped below
    // without being compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tm("sceKernelReferMsgPipeStatus", {pipe, record_address}), 0u);
    EXPECT_EQ(tm("sceKernelReferMsgPipeStatus", {pipe, 0}), 0u);
    EXPECT_EQ(memory().load32(record_address + 4), 0xAAAAAAAAu);
    memory().store32(record_address, 56);
    EXPECT_EQ(tm("sceKernelReferMsgPipeStatus", {pipe, record_address}), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(memory().load32(record_address), 56u);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(memory().load8(record_address + 4 + i), 'p') << i;  // 32 bytes, no terminator
    // These words start at offset 36, after the 4-byte size and the 32-byte name: attributes,
    // capacity, free bytes, pending sends and pending receives. Free is 16 - 5 = 11.
    const uint32_t fields[] = {0x4000, 16, 11, 0, 0};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(memory().load32(record_address + 36 + 4 * i), fields[i]) << i;
    // Offset 56 is the first byte behind the record and must keep its filling.
    EXPECT_EQ(memory().load8(record_address + 56), 0xAAu);
}

TEST_F(MsgPipes, APipeTakesItsCapacityFromThePartition) {
    // Taken before the create, as the figure that the delete at the end must restore exactly.
    const uint32_t before = k().free_memory();
    const uint32_t pipe = create(1000);
    // The partition gives out more than was asked for: 1000 bytes of capacity cost 1024.
    EXPECT_EQ(k().free_memory(), before - 1024);
    // Far more than the partition can give, so the create returns an error code in place of a uid.
    EXPECT_EQ(create(0x7FFFFF00), 0x80020190u);
    EXPECT_EQ(create(0) , pipe + 1) << "the failed create took no uid, a hand-off pipe reserves nothing";
    EXPECT_EQ(k().free_memory(), before - 1024);
    EXPECT_EQ(tm("sceKernelDeleteMsgPipe", {pipe}), 0u);
    EXPECT_EQ(k().free_memory(), before);
}

// A waiter whose transfer completed no longer waits: a delete, a cancel or a release that
// comes before it runs again finds it done, and its bytes stay moved.
TEST_F(MsgPipes, ACompletedTransferIsTheWaitersWhateverComesNext) {
    // The field sender tells whether the waiter sends or receives, then names the call made after
    // its transfer completed, and answer is what main sees from that call.
    struct Case {
        const char* then;
        bool sender;
        const char* answer;
    };
    // Delete and cancel succeed as usual. A release answers 0x800201A6, because the thread it
    // names is no longer waiting.
    const Case cases[] = {
        {"sceKernelDeleteMsgPipe", false, "then=0x00000000"},  {"sceKernelCancelMsgPipe", false, "then=0x00000000"},
        {"sceKernelReleaseWaitThread", false, "then=0x800201A6"}, {"sceKernelDeleteMsgPipe", true, "then=0x00000000"},
        {"sceKernelCancelMsgPipe", true, "then=0x00000000"},  {"sceKernelReleaseWaitThread", true, "then=0x800201A6"},
    };
    for (const Case& c : cases) {
        // The event list lasts for the whole test, so each case must start with an empty one.
        events.clear();
        const uint32_t pipe = create(16);
        const uint32_t moved = word(0xAA), mine = word(0xAA), sends = word(0xAA), receives = word(0xAA);
        const uint32_t buffer = scratch + 0x600, taken = scratch + 0x700;
        // Clears the first four bytes left by the case before, so that a receive which stored
        // nothing cannot pass on old data.
        memory().store32(buffer, 0);
        // The waiter's priority is the lower: it runs again only when main waits.
        const int32_t waiter = start(
            "waiter",
            routine({c.sender ? send(pipe, message(12, 21), 12, 0, moved) : receive(pipe, buffer, 8, 0, moved),
                     note("waiter"), exit_thread()}),
            40);
        const bool release = std::string(c.then) == "sceKernelReleaseWaitThread";
        // The release needs the thread's uid where the other two need the pipe's. The cancel
        // stores its counts at the two addresses that follow.
        const std::initializer_list<uint32_t> then_args = {release ? u(waiter) : pipe, sends, receives};
        // In the sender case main's 8 bytes leave room for 8 of the waiter's 12; main's receive of
        // 8 then lets the last 4 in and completes the send. In the receiver case main's send of 8
        // fills the waiting request. Either way the waiter is done but has not run when the next
        // call comes.
        run_to_stop(routine({
            c.sender ? tm_block("sceKernelTrySendMsgPipe", {pipe, message(8, 1), 8, 0, mine})
                     : tm_block("sceKernelGetThreadId"),
            tm_block("sceKernelDelayThread", {100}),  // the waiter waits: for bytes, or for room for 4
            c.sender ? receive(pipe, taken, 8, 0, mine) : send(pipe, message(8, 1), 8, 0, mine),
            tm_block(c.then, then_args), note("then"),
            tm_block("sceKernelDelayThread", {100}),
            words("moved", {moved}),
            stop(),
        }));
        // The answer to main's call comes first because the waiter runs only in the delay after
        // it. It still reports success and its full count, 12 or 8, although the pipe may be gone
        // by then.
        std::vector<std::string> expected = {c.answer, "waiter=0x00000000", c.sender ? "moved: 12" : "moved: 8"};
        EXPECT_EQ(events, expected) << c.then << (c.sender ? " sender" : " receiver");
        if (!c.sender) {
            EXPECT_EQ(guest_bytes(buffer, 8), "1 2 3 4 5 6 7 8") << c.then;
        }
        if (std::string(c.then) == "sceKernelCancelMsgPipe") {
            // Both words started at 0xAA, so a sum of 0 shows that the cancel stored its counts
            // and that both were 0.
            EXPECT_EQ(memory().load32(sends) + memory().load32(receives), 0u) << "no waiter was left to cancel";
        }
    }
}

// One parameter set: how is the call that stops the waiting thread, and sender picks the side it
// waits on.
struct StopCase {
    const char* how;
    bool sender;
};

// googletest finds this by argument-dependent lookup and uses it to name the parameter in its
// messages, so it has to stay in the same namespace as StopCase; without it the raw bytes would be
// printed.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.how << (c.sender ? " sender" : " receiver"); }

// Adds the parameter to the pipe fixture, so these tests can use its helpers and GetParam
// together.
class MsgPipeWaitEnds : public MsgPipes, public testing::WithParamInterface<StopCase> {};

TEST_P(MsgPipeWaitEnds, AThreadThatStopsWaitingLeavesNoRequestBehind) {
    const StopCase c = GetParam();
    // The capacity is chosen to make the thread wait: with 0 a send has no buffer to go to, and an
    // empty pipe of 16 gives a receive nothing to take.
    const uint32_t pipe = create(c.sender ? 0 : 16);
    const uint32_t result = word(0), buffer = scratch + 0x600;
    const int32_t waiter = start(
        "waiter",
        routine({c.sender ? send(pipe, message(4, 1), 4, 0, result) : receive(pipe, buffer, 4, 0, result),
                 note("waiter"), exit_thread()}),
        16);
    // The waiter's better priority puts it in its wait before main's first status. After the stop,
    // main makes the opposite try, which would meet the old request if it were still queued.
    run_to_stop(routine({
        tm_block("sceKernelGetThreadId"),
        record([&] { return status(pipe); }),
        tm_block(c.how, {u(waiter)}),
        record([&] { return status(pipe); }),
        c.sender ? tm_block("sceKernelTryReceiveMsgPipe", {pipe, buffer, 4, 0, result})
                 : tm_block("sceKernelTrySendMsgPipe", {pipe, message(4, 9), 4, 0, result}),
        note("after"),
        record([&] { return status(pipe); }),
        stop(),
    }));
    std::vector<std::string> expected = {c.sender ? "free=0 sends=1 receives=0" : "free=16 sends=0 receives=1"};
    // Only a released thread goes on to write its entry, with 0x800201AA; a terminated one does
    // not get that far.
    if (std::string(c.how) == "sceKernelReleaseWaitThread")
        expected.push_back("waiter=0x800201AA");
    expected.push_back(c.sender ? "free=0 sends=0 receives=0" : "free=16 sends=0 receives=0");
    // No sender is left, so the try to receive finds nothing. On the other side the try to send
    // succeeds and its 4 bytes stay in the buffer, leaving 12 free; a leftover receive would have
    // taken them and left 16.
    expected.push_back(c.sender ? "after=0x800201B4" : "after=0x00000000");
    expected.push_back(c.sender ? "free=0 sends=0 receives=0" : "free=12 sends=0 receives=0");
    EXPECT_EQ(events, expected);
}

// A thread that stops waiting without its poll answering (released, terminated) takes
// its request back: a stale receive would swallow later bytes, a stale send would
// still deliver its message.
INSTANTIATE_TEST_SUITE_P(ReleasedOrTerminated, MsgPipeWaitEnds,
                         testing::Values(StopCase{"sceKernelReleaseWaitThread", false},
                                         StopCase{"sceKernelTerminateThread", false},
                                         StopCase{"sceKernelReleaseWaitThread", true},
                                         StopCase{"sceKernelTerminateThread", true}));

}  // namespace
}  // namespace hle_test
