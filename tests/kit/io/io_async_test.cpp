// Asynchronous file IO: results kept on the descriptor, collected once as
// 64-bit values, the busy rule, asynchronous opens and closes, and callbacks.

#include <gmock/gmock.h>

#include "io_fixture.h"

namespace io_test {
namespace {

constexpr uint32_t result_at = record;

class AsyncIo : public IoTest {
protected:
    // Joins the two guest words with the low one first, so a result of 40 is 40 at result_at and 0
    // in the word after it.
    uint64_t stored_result() const {
        return runtime->memory.load32(result_at) | (uint64_t{runtime->memory.load32(result_at + 4)} << 32);
    }
    // Fills both words, so a collector that writes nothing or only the low word shows up in
    // stored_result().
    void smear_result() {
        memory().store32(result_at, 0xAAAAAAAA);
        memory().store32(result_at + 4, 0xAAAAAAAA);
    }
};

TEST_F(AsyncIo, AReadCompletesAtOnceAndIsCollectedOnce) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/FORTY.BIN");
    // The call itself returns 0 for accepted; the byte count, 40 of the 100 asked for, comes only
    // with the collection. The data is in guest memory before that.
    EXPECT_EQ(io("sceIoReadAsync", {fd, buffer, 100}), 0u);
    const std::vector<uint8_t> forty = counting_bytes(40);
    EXPECT_EQ(guest_bytes(buffer, 40), std::string(forty.begin(), forty.end()));
    smear_result();
    EXPECT_EQ(io("sceIoWaitAsync", {fd, result_at}), 0u);
    EXPECT_EQ(stored_result(), 40u);
    // Collecting empties the slot, so a second wait fails with its own code, different from that
    // of an unknown descriptor such as 99.
    EXPECT_EQ(io("sceIoWaitAsync", {fd, result_at}), 0x8002032A);
    EXPECT_EQ(io("sceIoPollAsync", {99, result_at}), 0x80010009);
}

TEST_F(AsyncIo, EveryCollectorHandsOverTheResult) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/FORTY.BIN");
    const struct {
        const char* name;
        // sceIoGetAsyncStat has one more argument before the address, which moves the address from
        // a1 to a2.
        bool address_in_a2;
    } collectors[] = {{"sceIoWaitAsync", false}, {"sceIoWaitAsyncCB", false}, {"sceIoPollAsync", false},
                      {"sceIoGetAsyncStat", true}};
    uint32_t expected = 0;
    for (const auto& c : collectors) {
        // Seeks to 1, 2, 3 and 4 in turn, so a collector that handed over an earlier result would
        // fail. Each seek also needs the previous result collected, else it would be refused as
        // busy.
        io("sceIoLseek32Async", {fd, ++expected, 0});
        smear_result();
        EXPECT_EQ(c.address_in_a2 ? io(c.name, {fd, 1, result_at}) : io(c.name, {fd, result_at}), 0u) << c.name;
        EXPECT_EQ(stored_result(), expected) << c.name;
    }
}

TEST_F(AsyncIo, ErrorsOfTheOperationAreTheResultSignExtended) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/FORTY.BIN");
    // Lseek: offset in a2/a3, whence t0.
    EXPECT_EQ(io("sceIoLseekAsync", {fd, 0, static_cast<uint32_t>(-5), 0xFFFFFFFF, 1}), 0u);
    io("sceIoWaitAsync", {fd, result_at});
    // Five bytes back from position 0 is refused. The 32-bit error code is widened with its sign,
    // which fills the high word with ones.
    EXPECT_EQ(stored_result(), 0xFFFFFFFF80010016ull);
    // The high word of the offset is 1, so the new position is 0x100000000, far past the 40 bytes
    // of the file, and it is accepted.
    EXPECT_EQ(io("sceIoLseekAsync", {fd, 0, 0, 1, 0}), 0u);
    io("sceIoWaitAsync", {fd, result_at});
    EXPECT_EQ(stored_result(), 0x100000000ull);
    EXPECT_EQ(io("sceIoLseek32Async", {fd, static_cast<uint32_t>(-1), 1}), 0u);
    io("sceIoWaitAsync", {fd, result_at});
    // One back from 0x100000000. This is a position and not an error, so the high word stays 0
    // even though the low word has its top bit set.
    EXPECT_EQ(stored_result(), 0xFFFFFFFFull);
    EXPECT_EQ(io("sceIoWriteAsync", {fd, buffer, 4}), 0u);  // the disc cannot be written
    io("sceIoWaitAsync", {fd, result_at});
    EXPECT_EQ(stored_result(), 0xFFFFFFFF80010009ull);
    const uint32_t directory = io("sceIoDopen", {text("disc0:/")});
    // A descriptor of the wrong kind still takes the request; the error arrives as the result.
    EXPECT_EQ(io("sceIoReadAsync", {directory, buffer, 4}), 0u);
    io("sceIoPollAsync", {directory, result_at});
    EXPECT_EQ(stored_result(), 0xFFFFFFFF80010009ull);
}

TEST_F(AsyncIo, ADescriptorWithAnUncollectedResultIsBusy) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/FORTY.BIN");
    EXPECT_EQ(io("sceIoReadAsync", {fd, buffer, 10}), 0u);
    EXPECT_EQ(io("sceIoReadAsync", {fd, buffer, 10}), 0x80020329);
    // The position moved by the first read only, so the refused one never touched the file.
    EXPECT_EQ(open_file(fd).position, 10u);
    for (const char* busy : {"sceIoWriteAsync", "sceIoLseek32Async", "sceIoCloseAsync", "sceIoIoctlAsync"})
        EXPECT_EQ(io(busy, {fd, buffer, 10}), 0x80020329) << busy;
    // An unknown descriptor has nowhere to keep a result, so the error is returned at once.
    EXPECT_EQ(io("sceIoReadAsync", {99, buffer, 10}), 0x80010009);
    // The synchronous functions are not held back, and a close drops the result.
    EXPECT_EQ(read(fd, 5), 5u);
    EXPECT_EQ(io("sceIoClose", {fd}), 0u);
    // The code for an unknown descriptor, not the one for no result: the close removed the
    // descriptor together with its result.
    EXPECT_EQ(io("sceIoWaitAsync", {fd, result_at}), 0x80010009);
}

TEST_F(AsyncIo, AFailedOpenIsLearntAtCollection) {
    const uint32_t fd = io("sceIoOpenAsync", {text("disc0:/NOPE"), 1, 0});
    // A descriptor is handed out although the path does not exist. It stands as Closed only to
    // carry the error, is busy for further asynchronous calls, and goes away at collection.
    EXPECT_EQ(fd, 3u);
    EXPECT_EQ(open_file(fd).kind, halvard::OpenFileKind::Closed);
    EXPECT_EQ(io("sceIoReadAsync", {fd, buffer, 4}), 0x80020329);
    EXPECT_EQ(read(fd, 4), 0x80010009);
    EXPECT_EQ(io("sceIoPollAsync", {fd, result_at}), 0u);
    EXPECT_EQ(stored_result(), 0xFFFFFFFF80010002ull);
    EXPECT_EQ(io("sceIoClose", {fd}), 0x80010009);
    // A successful one is its own result.
    const uint32_t good = io("sceIoOpenAsync", {text("disc0:/DATA/A.BIN"), 1, 0});
    // The next number is 4 although 3 has just been released.
    EXPECT_EQ(good, 4u);
    EXPECT_EQ(io("sceIoWaitAsync", {good, result_at}), 0u);
    EXPECT_EQ(stored_result(), 4u);
    EXPECT_EQ(read(good, 100), 11u);
}

TEST_F(AsyncIo, AnAsynchronousCloseEndsAtCollection) {
    const uint32_t fd = open("disc0:/DATA/A.BIN");
    EXPECT_EQ(io("sceIoCloseAsync", {fd}), 0u);
    // The file is closed at once, but the entry must stay until the result is collected, or there
    // would be nothing to wait on.
    EXPECT_EQ(open_file(fd).kind, halvard::OpenFileKind::Closed);
    EXPECT_EQ(io("sceIoReadAsync", {fd, buffer, 4}), 0x80020329);
    smear_result();
    EXPECT_EQ(io("sceIoGetAsyncStat", {fd, 0, 0}), 0u);  // no address: collects, writes nothing
    EXPECT_EQ(stored_result(), 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(halvard::io_state().find(fd), nullptr);
}

TEST_F(AsyncIo, CallbacksAreNotifiedWhenAResultIsStored) {
    const int32_t id = make_callback();
    const uint32_t fd = open("disc0:/DATA/A.BIN");
    EXPECT_EQ(io("sceIoSetAsyncCallback", {fd, static_cast<uint32_t>(id), 0x1234}), 0u);
    EXPECT_EQ(callback(id).notify_count, 0u);
    io("sceIoReadAsync", {fd, buffer, 4});
    // Notified when the result is stored, before anyone collects it, and with the argument
    // registered for this descriptor.
    EXPECT_EQ(callback(id).notify_count, 1u);
    EXPECT_EQ(callback(id).notify_arg, 0x1234u);
    // Set while a result waits: notified at once with the new argument.
    EXPECT_EQ(io("sceIoSetAsyncCallback", {fd, static_cast<uint32_t>(id), 0x77}), 0u);
    EXPECT_EQ(callback(id).notify_count, 2u);
    EXPECT_EQ(callback(id).notify_arg, 0x77u);
    io("sceIoWaitAsync", {fd, result_at});
    // Comes after the collection, so no result is waiting, and callback 0 removes the
    // registration. The next read leaves the count at 2.
    EXPECT_EQ(io("sceIoSetAsyncCallback", {fd, 0, 0}), 0u);  // cleared
    io("sceIoReadAsync", {fd, buffer, 4});
    EXPECT_EQ(callback(id).notify_count, 2u);
    EXPECT_EQ(io("sceIoSetAsyncCallback", {99, static_cast<uint32_t>(id), 0}), 0x80010009);
}

TEST_F(AsyncIo, StandardOutputHasNoAsynchronousWrites) {
    testing::internal::CaptureStderr();
    // The error is returned directly instead of being stored, and the bytes must not reach the
    // console either.
    EXPECT_EQ(io("sceIoWriteAsync", {1, buffer, 4}), 0x80010009);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AsyncIo, PriorityChangesNeedAKnownDescriptor) {
    // 0xFFFFFFFF is accepted with no file open, while 3 is refused because nothing has been opened
    // yet in this test.
    EXPECT_EQ(io("sceIoChangeAsyncPriority", {0xFFFFFFFF, 16}), 0u);
    EXPECT_EQ(io("sceIoChangeAsyncPriority", {3, 16}), 0x80010009);
    EXPECT_EQ(io("sceIoChangeAsyncPriority", {open("disc0:/DATA/A.BIN"), 16}), 0u);
}

TEST_F(AsyncIo, AsynchronousWritesReportHostFailures) {
    iso_test::write_bytes(ms0 / "kept.txt", "kept");
    const uint32_t fd = open("ms0:/kept.txt", 1);
    // The same refusal both ways: the synchronous write returns the code, while the asynchronous
    // one returns 0 and stores the code widened to 64 bits.
    EXPECT_EQ(write(fd, "x"), 0x80010009);
    memory().copy_in(buffer, std::vector<uint8_t>{'x'});
    EXPECT_EQ(io("sceIoWriteAsync", {fd, buffer, 1}), 0u);
    io("sceIoWaitAsync", {fd, result_at});
    EXPECT_EQ(stored_result(), 0xFFFFFFFF80010009ull);
    EXPECT_EQ(host_file(ms0 / "kept.txt"), "kept");
}

}  // namespace
}  // namespace io_test
