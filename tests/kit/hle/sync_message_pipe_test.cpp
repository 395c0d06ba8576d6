// The host message pipe: buffered and hand-off transfers, partial and whole requests,
// tries that never wait and never overtake, withdrawals and cancels.

#include <gtest/gtest.h>

#include <numeric>

#include "kit/hle/message_pipe.h"

namespace {

using halvard::kernel_pipes::MessagePipe;
using Bytes = std::vector<unsigned char>;

// Values run upwards from first, so bytes(4, 7) is 7, 8, 9, 10; giving each send its own range
// shows which send a received byte came from and in what order.
Bytes bytes(unsigned count, unsigned char first = 1) {
    Bytes data(count);
    std::iota(data.begin(), data.end(), first);
    return data;
}

TEST(MessagePipe, ABufferedPipeTakesWhatFitsAndReleasesSendsAsReceivesDrainIt) {
    MessagePipe pipe(16);
    const uint64_t first = pipe.send(bytes(10, 1), true);
    EXPECT_EQ(pipe.sent(first), 10u);
    // Only 6 bytes of room are left, so 6 of these 10 go in and 4 stay with the pending send,
    // which reports no result until the last of them has moved.
    const uint64_t second = pipe.send(bytes(10, 101), true);
    EXPECT_EQ(pipe.sent(second), std::nullopt);
    EXPECT_EQ(pipe.room(), 0u);
    const uint64_t r = pipe.receive(10, true);
    EXPECT_EQ(pipe.received(r), bytes(10, 1));
    EXPECT_EQ(pipe.sent(second), 10u);
    // The receive took 10 of 16 bytes and the waiting send moved its last 4 in: 16 - 10 + 4 = 10.
    EXPECT_EQ(pipe.buffered(), 10u);
    EXPECT_EQ(pipe.sent(second), std::nullopt) << "collected once";
}

TEST(MessagePipe, PartialRequestsFinishWithWhatMoved) {
    MessagePipe pipe(16);
    pipe.send(bytes(4), true);
    // A whole request takes the 4 bytes that are there and stays pending for the other 6, so
    // withdrawing it has something to give back.
    const uint64_t whole = pipe.receive(10, true);
    EXPECT_EQ(pipe.received(whole), std::nullopt);
    EXPECT_EQ(pipe.withdraw(whole), 4u);  // its 4 bytes return to the front
    const uint64_t partial = pipe.receive(10, false);
    EXPECT_EQ(pipe.received(partial), bytes(4));

    // Zero-length requests complete at once with an empty result, which is distinct from the
    // nullopt of a request that is still pending.
    const uint64_t zero_send = pipe.send({}, true);
    EXPECT_EQ(pipe.sent(zero_send), 0u);
    const uint64_t zero_receive = pipe.receive(0, true);
    EXPECT_EQ(pipe.received(zero_receive), Bytes{});
}

TEST(MessagePipe, TriesNeverWaitAndNeverOvertake) {
    MessagePipe pipe(16);
    ASSERT_EQ(pipe.try_send(bytes(12), true), 12u);
    // A whole try is all or nothing: 8 bytes do not fit in the 4 left, so nothing moves, while the
    // partial try below places 4.
    EXPECT_EQ(pipe.try_send(bytes(8), true), std::nullopt);
    EXPECT_EQ(pipe.try_send(bytes(8, 50), false), 4u);
    EXPECT_EQ(pipe.buffered(), 16u);
    EXPECT_EQ(pipe.try_send(bytes(1), false), std::nullopt);

    EXPECT_EQ(pipe.try_receive(20, true), std::nullopt);
    const Bytes got = *pipe.try_receive(20, false);
    ASSERT_EQ(got.size(), 16u);
    // Index 12 is the first byte after the 12 of the first send, so it holds the 50 that opens the
    // second.
    EXPECT_EQ(got[12], 50);
    EXPECT_EQ(pipe.try_receive(0, true), Bytes{});
    EXPECT_EQ(pipe.try_receive(1, false), std::nullopt);

    // A waiting sender is never overtaken; a waiting receiver neither.
    pipe.send(bytes(16), true);
    const uint64_t waiting = pipe.send(bytes(4), true);
    EXPECT_EQ(pipe.try_send(bytes(1), false), std::nullopt);
    // The expected 20 bytes exceed the capacity of 16: the 16 buffered ones come first, then the 4
    // still held by the waiting send.
    Bytes both = bytes(16);
    both.insert(both.end(), {1, 2, 3, 4});
    EXPECT_EQ(pipe.try_receive(20, true), both) << "the buffer and the waiting sender's bytes count";
    EXPECT_EQ(pipe.sent(waiting), 4u);
    pipe.receive(3, true);
    EXPECT_EQ(pipe.try_receive(1, false), std::nullopt);
}

TEST(MessagePipe, AHandOffPipePassesBytesOnlyToAReceiverAskingForThem) {
    MessagePipe pipe(0);
    EXPECT_EQ(pipe.try_send(bytes(8), true), std::nullopt);
    const uint64_t s = pipe.send(bytes(8), true);
    EXPECT_EQ(pipe.buffered(), 0u);
    EXPECT_EQ(pipe.sent(s), std::nullopt);
    const uint64_t r = pipe.receive(8, true);
    EXPECT_EQ(pipe.received(r), bytes(8));
    EXPECT_EQ(pipe.sent(s), 8u);

    // The two receives ask for 3 + 5 = 8 bytes, just enough for a whole try of 8; the older
    // request is filled first, with 20 to 22, and the next with 23 to 27.
    const uint64_t r3 = pipe.receive(3, true);
    const uint64_t r5 = pipe.receive(5, true);
    EXPECT_EQ(pipe.try_send(bytes(8, 20), true), 8u);
    EXPECT_EQ(pipe.received(r3), bytes(3, 20));
    EXPECT_EQ(pipe.received(r5), bytes(5, 23));
    EXPECT_EQ(pipe.try_receive(0, true), Bytes{});
}

TEST(MessagePipe, WithdrawalsKeepWhatMovedWhereItBelongs) {
    MessagePipe pipe(16);
    pipe.send(bytes(10, 1), true);
    const uint64_t s = pipe.send(bytes(10, 101), true);  // 6 of its bytes fit
    EXPECT_EQ(pipe.withdraw(s), 6u);
    EXPECT_EQ(pipe.buffered(), 16u) << "a send's bytes stay in the pipe";

    const uint64_t r = pipe.receive(20, true);
    EXPECT_EQ(pipe.withdraw(r), 16u);
    const uint64_t next = pipe.receive(16, true);
    Bytes expected = bytes(10, 1);
    const Bytes tail = bytes(6, 101);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(pipe.received(next), expected) << "a receive's bytes return to the front in order";

    // A receive that completed but was never collected gives its bytes back too.
    pipe.send(bytes(4, 7), true);
    // This receive has finished with 7 to 10 before 70 and 71 are sent, yet its withdrawal must
    // put its bytes ahead of them.
    const uint64_t done = pipe.receive(4, true);
    pipe.send(bytes(2, 70), true);
    EXPECT_EQ(pipe.withdraw(done), 4u);
    EXPECT_EQ(pipe.try_receive(6, true), (Bytes{7, 8, 9, 10, 70, 71}));
    EXPECT_EQ(pipe.withdraw(12345), 0u);
}

TEST(MessagePipe, CancelDropsThePendingRequestsAndKeepsTheRest) {
    MessagePipe pipe(4);
    const uint64_t done = pipe.send(bytes(4), true);
    pipe.send(bytes(4), true);
    pipe.send(bytes(4), true);
    // Two pending sends are dropped by a single cancel, so the cancellation count rises by one,
    // not by two; the finished send can still be collected.
    EXPECT_EQ(pipe.cancel(), 2u);
    EXPECT_EQ(pipe.cancellations(), 1u);
    EXPECT_EQ(pipe.pending_sends(), 0u);
    EXPECT_EQ(pipe.buffered(), 4u);
    EXPECT_EQ(pipe.sent(done), 4u);
}

TEST(MessagePipe, RoomNeverWrapsWhenReturnedBytesOverfillTheBuffer) {
    MessagePipe pipe(4);
    const uint64_t r = pipe.receive(8, true);  // asks for more than the pipe holds
    pipe.send(bytes(4), true);
    pipe.send(bytes(3), true);
    // The receive had gathered 4 + 3 bytes, and all 7 go back to a pipe of 4. Room must then read
    // 0, since an unsigned 4 - 7 would wrap to a huge number and let further sends in.
    EXPECT_EQ(pipe.withdraw(r), 7u);
    EXPECT_EQ(pipe.buffered(), 7u);
    EXPECT_EQ(pipe.room(), 0u);
    const uint64_t s = pipe.send(bytes(1), true);
    EXPECT_EQ(pipe.sent(s), std::nullopt);
    EXPECT_EQ(pipe.try_send(bytes(1), false), std::nullopt);
}

}  // namespace
