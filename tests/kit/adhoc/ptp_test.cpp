// sceNetAdhoc's stream sockets: argument checks and waits in virtual time with the client
// offline, and streams both ways with another player through the kit's server on loopback.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "adhoc_hle_fixture.h"
#include "adhoc_test_support.h"
#include "kit/settings/settings.h"

namespace adhoc_hle_test {
namespace {

using namespace std::chrono_literals;

// Exercises stream sockets from open or listen through connect, accept, send, receive, flush and
// close. The first three tests need no server: they check arguments, the status list, and waits
// that end by time-out or with their socket. The last joins a group with a second client playing
// bob and runs streams in both directions, including a close and a refused connect. Blocking calls
// park a game thread whose result is read with thread_v0, while drive() moves virtual time and
// lets the clients' threads work. Init must come before an open or a listen, and Term closes what
// is left.
constexpr uint32_t own_mac = scratch;  // the player's MAC
constexpr uint32_t bob_mac = scratch + 0x10;
constexpr uint32_t broadcast_mac = scratch + 0x20;
// Holds the count asked for and then the count done in sends and receives; for GetPtpStat it holds
// the list's size in bytes. It must therefore be set before each such call.
constexpr uint32_t length = scratch + 0x30;
constexpr uint32_t peer_mac = scratch + 0x40;
constexpr uint32_t peer_port = scratch + 0x50;
// Receives the status list, 36 bytes an entry: the next entry's address at 0, the id at 4, our MAC
// at 8, the peer's at 14, the ports at 20 and 22, the unread bytes at 28 and the state at 32.
constexpr uint32_t stat = scratch + 0x100;
constexpr uint32_t buffer = scratch + 0x1000;
const halvard::adhoc::Mac bob{0x02, 0, 0, 0, 0, 0x0b};

// Also the answer when a listener is used as a stream, and the result of a wait whose socket was
// closed.
constexpr uint32_t no_socket = 0x80410701;
constexpr uint32_t not_connected = 0x8041070B;

// Writes the three MACs into emulated memory, as the calls take addresses. own_mac has to match
// adhoc_mac(), or open and listen refuse it.
class Ptp : public AdhocHleTest {
protected:
    void SetUp() override {
        AdhocHleTest::SetUp();
        halvard::settings::current().adhoc = false;
        halvard::settings::current().server.clear();
        const halvard::adhoc::Mac mac = halvard::adhoc_mac();
        for (uint32_t i = 0; i < 6; ++i) {
            memory().store8(own_mac + i, mac[i]);
            memory().store8(bob_mac + i, bob[i]);
            memory().store8(broadcast_mac + i, 0xFF);
        }
    }
    uint32_t adhoc(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceNetAdhoc", name, args);
    }
    // Opens from our MAC towards bob; no connection is waited for here. buffer_size bounds what
    // one send can take, which the stream test uses.
    uint32_t open(uint32_t port, uint32_t to_port, uint32_t buffer_size = 8192, uint32_t retries = 0) {
        return adhoc("sceNetAdhocPtpOpen", {own_mac, port, bob_mac, to_port, buffer_size, 200000, retries, 0});
    }
    uint32_t listen(uint32_t port, uint32_t backlog = 1) {
        return adhoc("sceNetAdhocPtpListen", {own_mac, port, 8192, 200000, 3, backlog, 0});
    }
    // Writes the count into length first, because the previous call has left its own count there.
    uint32_t send(uint32_t id, uint32_t count, uint32_t timeout, uint32_t flag, uint32_t data = buffer) {
        memory().store32(length, count);
        return adhoc("sceNetAdhocPtpSend", {id, data, length, timeout, flag});
    }
    uint32_t recv(uint32_t id, uint32_t room, uint32_t timeout, uint32_t flag, uint32_t into = buffer) {
        memory().store32(length, room);
        return adhoc("sceNetAdhocPtpRecv", {id, into, length, timeout, flag});
    }
    // Moves virtual time on in steps while the client works in real time, until the
    // predicate holds; bounded so a loaded machine gets room but a fault ends the test.
    template <class Predicate>
    bool drive(Predicate predicate, std::chrono::milliseconds limit = 20000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Both steps are needed: virtual time lets parked game threads look again, and the
            // real sleep gives the clients' threads time to move data.
            pass(1000);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST_F(Ptp, OpenAndListenChecks) {
    EXPECT_EQ(open(1, 1), 0x80410712u);
    EXPECT_EQ(listen(1), 0x80410712u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {1, 0}), no_socket);
    // The status call works even before Init. The 99 shows that the size is really written, as 0,
    // and not merely left alone.
    memory().store32(length, 99);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, 0}), 0u);
    EXPECT_EQ(memory().load32(length), 0u);
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    struct Case {
        uint32_t source, destination, buffer_size, result;
    };
    // The peer must be a single other player: our own MAC and the broadcast MAC are refused. At
    // ram_end - 3 only three of the six bytes are readable.
    for (const Case& c : {Case{0, bob_mac, 8192, 0x80410702}, Case{own_mac, 0, 8192, 0x80410702},
                          Case{ram_end - 3, bob_mac, 8192, 0x80410702}, Case{own_mac, 0x20000000, 8192, 0x80410702},
                          Case{bob_mac, bob_mac, 8192, 0x80410702}, Case{own_mac, own_mac, 8192, 0x80410702},
                          Case{own_mac, broadcast_mac, 8192, 0x80410702}, Case{own_mac, bob_mac, 0, 0x80410704}})
        EXPECT_EQ(adhoc("sceNetAdhocPtpOpen", {c.source, 1, c.destination, 1, c.buffer_size, 0, 0, 0}), c.result)
            << std::hex << c.source << " " << c.destination;
    // The destination field is unused here, as a listener has no peer.
    for (const Case& c : {Case{0, 0, 8192, 0x80410702}, Case{0x20000000, 0, 8192, 0x80410702},
                          Case{bob_mac, 0, 8192, 0x80410702}, Case{own_mac, 0, 0, 0x80410704}})
        EXPECT_EQ(adhoc("sceNetAdhocPtpListen", {c.source, 1, c.buffer_size, 0, 0, 1, 0}), c.result) << std::hex
                                                                                                      << c.source;
    // None of the refused calls may leave a socket behind.
    EXPECT_TRUE(halvard::adhoc_state().ptp_sockets.empty());

    // The ports are taken as 16 bits; a stream starts connecting, a listener listens.
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    // Cut to 16 bits, 0x12345 becomes 0x2345 and 0x10007 becomes 7.
    const uint32_t stream = open(0x12345, 0x10007);
    // Room for exactly one entry, matching the "1 sockets" in the trace.
    memory().store32(length, 36);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, stat}), 0u);
    const std::string printed = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    // The trace shows the arguments as passed, before the ports are cut: 0x2000 is the 8192 buffer
    // and 0x30D40 the 200000 that open() fills in. The addresses spell out scratch as 0x08A00000,
    // so moving scratch breaks these strings.
    EXPECT_THAT(printed, testing::HasSubstr("sceNetAdhocPtpOpen(0x08A00000, 0x00012345, 0x08A00010, 0x00010007, "
                                            "0x00002000, 0x00030D40, 0x00000000, 0x00000000) = 0x"));
    EXPECT_THAT(printed, testing::HasSubstr(" to 02:00:00:00:00:0b ra="));
    EXPECT_THAT(printed, testing::HasSubstr("sceNetAdhocGetPtpStat(0x08A00030, 0x08A00100) = 0x00000000 1 sockets ra="));
    ASSERT_GT(stream, 0u);
    ASSERT_LT(stream, 0x80000000u);
    const halvard::adhoc::PtpInfo info = halvard::adhoc::Client::get().ptp_info(static_cast<int32_t>(stream));
    EXPECT_EQ(info.port, 0x2345);
    EXPECT_EQ(info.peer_port, 7);
    EXPECT_EQ(info.peer_mac, bob);
    // A stream nobody has answered is in state 2; the status list shows the same number.
    EXPECT_EQ(info.state, 2);
    // A backlog of 0 is accepted.
    const uint32_t listener = listen(20, 0);
    ASSERT_GT(listener, 0u);
    EXPECT_EQ(halvard::adhoc_state().ptp_sockets.at(static_cast<int32_t>(listener)).listener, 1);
    // A second listener on a port that listens already cannot be made.
    EXPECT_EQ(listen(20), 0x8041070Au);

    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_TRUE(halvard::adhoc_state().ptp_sockets.empty());
    // Term must drop the sockets on the client's side as well as in the emulator's table.
    EXPECT_FALSE(halvard::adhoc::Client::get().ptp_exists(static_cast<int32_t>(stream)));
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {stream, 0}), no_socket);
    EXPECT_EQ(open(1, 1), 0x80410712u);
}

TEST_F(Ptp, CallsOnTheWrongSocketOrState) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t stream = open(5, 6);
    const uint32_t listener = listen(21);
    struct Case {
        const char* name;
        // Refers to an array that lives as long as the cases array it is initialized in. Copying a
        // Case somewhere longer-lived would leave args dangling.
        std::initializer_list<uint32_t> args;
        uint32_t result;
    };
    memory().store32(length, 16);
    // The stream is still connecting and the listener has no caller. A listener used as a stream
    // gives no_socket, but accepting on a stream has its own code, 0x8040070E. Bad addresses are
    // reported even though the stream is not connected, so that check comes before the one for the
    // connection. Flag 1 makes connect and accept answer 0x80410709 instead of waiting.
    const Case cases[] = {
        {"sceNetAdhocPtpConnect", {listener, 0, 1}, no_socket},
        {"sceNetAdhocPtpConnect", {stream + 100, 0, 1}, no_socket},
        {"sceNetAdhocPtpConnect", {stream, 0, 1}, 0x80410709},
        {"sceNetAdhocPtpSend", {listener, buffer, length, 0, 1}, no_socket},
        {"sceNetAdhocPtpSend", {stream, buffer, length, 0, 1}, not_connected},
        {"sceNetAdhocPtpSend", {stream, 0, length, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpSend", {stream, buffer, 0, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpSend", {stream, 0x20000000, length, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpSend", {stream, buffer, ram_end - 2, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpRecv", {listener, buffer, length, 0, 1}, no_socket},
        {"sceNetAdhocPtpRecv", {stream, buffer, length, 0, 1}, not_connected},
        {"sceNetAdhocPtpRecv", {stream, 0, length, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpRecv", {stream, buffer, 0, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpRecv", {stream, 0x20000000, length, 0, 1}, 0x80410711},
        {"sceNetAdhocPtpFlush", {listener, 0, 1}, no_socket},
        {"sceNetAdhocPtpFlush", {stream, 0, 1}, not_connected},
        {"sceNetAdhocPtpAccept", {stream, peer_mac, peer_port, 0, 1}, 0x8040070E},
        {"sceNetAdhocPtpAccept", {stream + 100, peer_mac, peer_port, 0, 1}, no_socket},
        {"sceNetAdhocPtpAccept", {listener, peer_mac, peer_port, 0, 1}, 0x80410709},
        {"sceNetAdhocGetPtpStat", {0, stat}, 0x80410711},
        {"sceNetAdhocGetPtpStat", {ram_end - 2, stat}, 0x80410711},
    };
    // The message prints the first argument, so every case needs at least one.
    for (const Case& c : cases)
        EXPECT_EQ(adhoc(c.name, c.args), c.result) << c.name << " " << std::hex << *c.args.begin();

    // The status list: its size first, then as many entries as fit, in ascending id.
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, 0}), 0u);
    EXPECT_EQ(memory().load32(length), 72u);
    memory().store32(length, 72);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, 0x20000000}), 0x80410711u);
    // Forty bytes would hold one entry, but the list is 72 bytes long, so the call fails instead
    // of shortening it.
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, ram_end - 40}), 0x80410711u);
    // One byte short of two entries: 71 / 36 gives one whole entry, so 36 is written back and the
    // entry's link is 0.
    memory().store32(length, 71);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, stat}), 0u);
    EXPECT_EQ(memory().load32(length), 36u);
    EXPECT_EQ(memory().load32(stat), 0u);
    EXPECT_EQ(memory().load32(stat + 4), stream);
    EXPECT_EQ(memory().load32(stat + 32), 2u);
    // There is room for 27 entries, yet the size comes back as the 72 bytes used.
    memory().store32(length, 1000);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, stat}), 0u);
    EXPECT_EQ(memory().load32(length), 72u);
    // The link is an address in emulated memory, and the last entry ends the chain with 0.
    EXPECT_EQ(memory().load32(stat), stat + 36);
    EXPECT_EQ(memory().load32(stat + 36), 0u);
    EXPECT_EQ(memory().load32(stat + 36 + 4), listener);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(memory().load8(stat + 8 + i), memory().load8(own_mac + i));
        EXPECT_EQ(memory().load8(stat + 14 + i), bob[i]);
    }
    EXPECT_EQ(memory().load16(stat + 20), 5u);
    EXPECT_EQ(memory().load16(stat + 22), 6u);
    EXPECT_EQ(memory().load16(stat + 36 + 20), 21u);
    // A listener nobody has called has nothing waiting, and its state is 1.
    EXPECT_EQ(memory().load32(stat + 36 + 28), 0u);
    EXPECT_EQ(memory().load32(stat + 36 + 32), 1u);

    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {listener, 0}), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {listener, 0}), no_socket);
}

TEST_F(Ptp, WaitsEndInVirtualTimeOrWithTheirSocket) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t stream = open(5, 6);
    const uint32_t listener = listen(22);

    // Nobody accepts: the connect ends when its time has run out.
    const int32_t game = make_game_thread();
    const uint64_t start = k().now_us;
    // A time of 1000000 microseconds with flag 0 parks the game thread. The next steps stop one
    // microsecond before the end and then reach it.
    adhoc("sceNetAdhocPtpConnect", {stream, 1000000, 0});
    ASSERT_TRUE(waiting(game));
    pass(999'999);
    EXPECT_TRUE(waiting(game));
    pass(1);
    EXPECT_FALSE(waiting(game));
    EXPECT_EQ(thread_v0(game), 0x80410715u);
    EXPECT_GE(k().now_us - start, 1'000'000u);

    // An accept timing out, then one without a time-out ended by closing its socket.
    const int32_t accepting = make_game_thread();
    // Timing out ends the wait, not the listener, which the next accept uses again.
    adhoc("sceNetAdhocPtpAccept", {listener, peer_mac, peer_port, 300000, 0});
    ASSERT_TRUE(waiting(accepting));
    pass(300'000);
    EXPECT_FALSE(waiting(accepting));
    EXPECT_EQ(thread_v0(accepting), 0x80410715u);
    const int32_t second = make_game_thread();
    // Null addresses are allowed when the caller does not want to know who connected.
    adhoc("sceNetAdhocPtpAccept", {listener, 0, 0, 0, 0});
    ASSERT_TRUE(waiting(second));
    pass(10'000'000);
    EXPECT_TRUE(waiting(second));
    const int32_t connecting = make_game_thread();
    // The same stream timed out above and can still be waited on.
    adhoc("sceNetAdhocPtpConnect", {stream, 0, 0});
    ASSERT_TRUE(waiting(connecting));
    // The two waits end by different routes: the accept when its listener is closed, the connect
    // when Term removes the stream. Both must report no_socket.
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {listener, 0}), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    pass(1000);
    EXPECT_FALSE(waiting(second));
    EXPECT_EQ(thread_v0(second), no_socket);
    EXPECT_FALSE(waiting(connecting));
    EXPECT_EQ(thread_v0(connecting), no_socket);
}

TEST_F(Ptp, StreamsWithAnotherPlayer) {
    adhoc_test::TestServer server;
    ASSERT_NE(server.port, 0);
    halvard::adhoc::Client other;
    create_group_with(server, other, "bob", bob, "PTPGROUP");
    // The helper's fatal assertions do not end this test, and without a group the rest would run
    // into its time limits.
    if (HasFatalFailure())
        return;
    halvard::adhoc::Client& ours = halvard::adhoc::Client::get();
    ASSERT_TRUE(drive([&] { return other.in_group() && ours.in_group() && ours.peers().size() == 1; }));
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);

    // We connect to bob's listener; the connect waits until bob accepts.
    const int32_t bob_listener = other.ptp_listen(40, 8192, 4);
    ASSERT_GT(bob_listener, 0);
    // The small buffer of 3000 is deliberate: the 5000-byte send below must be taken in part.
    const uint32_t stream = open(41, 40, 3000);
    ASSERT_GT(stream, 0u);
    const int32_t game = make_game_thread();
    adhoc("sceNetAdhocPtpConnect", {stream, 0, 0});
    ASSERT_TRUE(waiting(game));
    int32_t bob_stream = 0;
    // Asks again each round until bob's accept yields a positive id, which the assignment keeps
    // for later.
    ASSERT_TRUE(drive([&] { return (bob_stream = other.ptp_accept(bob_listener)) > 0; }));
    ASSERT_TRUE(drive([&] { return !waiting(game); }));
    EXPECT_EQ(thread_v0(game), 0u);
    // On a connected stream a further connect succeeds at once, and so does a flush with nothing
    // to send.
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {stream, 0, 1}), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpFlush", {stream, 0, 1}), 0u);

    // A send takes what room there is and says how much; the flush waits for it to leave.
    EXPECT_EQ(send(stream, 0, 0, 1), 0u);
    EXPECT_EQ(memory().load32(length), 0u);
    // Neighbouring bytes differ by 7, so lost or shifted data shows. Byte 2999 is 20993, which is
    // 1 modulo 256.
    for (uint32_t i = 0; i < 5000; ++i)
        memory().store8(buffer + i, static_cast<uint8_t>(i * 7));
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    // The call succeeds although it takes 3000 of the 5000 bytes; the caller learns this from
    // length alone and would have to send the rest itself.
    EXPECT_EQ(send(stream, 5000, 0, 1), 0u);
    const std::string sent_line = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    EXPECT_THAT(sent_line, testing::HasSubstr(") = 0x00000000 len 3000 ra="));
    EXPECT_EQ(memory().load32(length), 3000u);
    const int32_t flushing = make_game_thread();
    adhoc("sceNetAdhocPtpFlush", {stream, 0, 0});
    ASSERT_TRUE(drive([&] { return !waiting(flushing); }));
    EXPECT_EQ(thread_v0(flushing), 0u);
    std::string got;
    // A stream keeps no message boundaries, so the bytes are gathered from as many reads as it
    // takes. The exact size check afterwards catches any beyond the 3000 accepted.
    ASSERT_TRUE(drive([&] {
        char part[4096];
        got.append(part, static_cast<size_t>(other.ptp_receive(bob_stream, part, sizeof part)));
        return got.size() >= 3000;
    }));
    ASSERT_EQ(got.size(), 3000u);
    EXPECT_EQ(static_cast<uint8_t>(got[2999]), static_cast<uint8_t>(2999 * 7));
    // A length far past the end of RAM copies nothing and the run goes on.
    EXPECT_EQ(send(stream, 0xFFFFFFFF, 0, 1, ram_end - 16), 0x80410711u);

    // Ten bytes come in: a read of four leaves six.
    ASSERT_EQ(other.ptp_send(bob_stream, "0123456789", 10), 10u);
    // Waits for the whole ten bytes, or the reads of four and six could find fewer.
    ASSERT_TRUE(drive([&] { return ours.ptp_info(static_cast<int32_t>(stream)).waiting == 10; }));
    // The refused read must not consume anything: the next one still starts at '0'. The end of
    // this range wraps to ram_end - 5 in 32 bits.
    EXPECT_EQ(recv(stream, 0xFFFFFFFF, 0, 1, ram_end - 4), 0x80410711u);
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(recv(stream, 4, 0, 1), 0u);
    const std::string printed = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    EXPECT_THAT(printed, testing::HasSubstr(") = 0x00000000 asked 4 got 4 ra="));
    EXPECT_EQ(memory().load32(length), 4u);
    EXPECT_EQ(memory().load8(buffer + 3), '3');
    // Asking for 100 returns the six bytes there are, "456789", without waiting for more.
    EXPECT_EQ(recv(stream, 100, 0, 1), 0u);
    EXPECT_EQ(memory().load32(length), 6u);
    EXPECT_EQ(memory().load8(buffer + 5), '9');
    // An empty but open stream answers this code, not the 0x8041070C used once the peer has
    // closed.
    EXPECT_EQ(recv(stream, 100, 0, 1), 0x80410709u);

    // A waiting receive takes bytes as they come.
    const int32_t receiving = make_game_thread();
    recv(stream, 100, 0, 0);
    ASSERT_TRUE(waiting(receiving));
    ASSERT_EQ(other.ptp_send(bob_stream, "xyz", 3), 3u);
    ASSERT_TRUE(drive([&] { return !waiting(receiving); }));
    EXPECT_EQ(thread_v0(receiving), 0u);
    EXPECT_EQ(memory().load32(length), 3u);

    // Bob sends and closes: the bytes are still read, then the end is reported.
    ASSERT_EQ(other.ptp_send(bob_stream, "end", 3), 3u);
    // Bob closes only after his bytes have arrived here, so the close is tested with data still
    // unread.
    ASSERT_TRUE(drive([&] { return ours.ptp_info(static_cast<int32_t>(stream)).waiting == 3; }));
    other.ptp_close(bob_stream);
    ASSERT_TRUE(drive([&] { return ours.ptp_info(static_cast<int32_t>(stream)).state == 5; }));
    memory().store32(stat, 0);
    memory().store32(length, 36);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {length, stat}), 0u);
    EXPECT_EQ(memory().load32(stat + 28), 3u);
    // The client calls this state 5, while the status list reports it as 0.
    EXPECT_EQ(memory().load32(stat + 32), 0u);
    // Unread data comes before the end: three bytes are delivered, and from then on receive, send
    // and connect give 0x8041070C. The socket stays ours until it is closed.
    EXPECT_EQ(recv(stream, 100, 0, 1), 0u);
    EXPECT_EQ(memory().load32(length), 3u);
    EXPECT_EQ(recv(stream, 100, 0, 1), 0x8041070Cu);
    EXPECT_EQ(send(stream, 4, 0, 1), 0x8041070Cu);
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {stream, 0, 1}), 0x8041070Cu);
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {stream, 0}), 0u);

    // Bob connects to our listener: the accept answers the stream and who it is from.
    const uint32_t listener = listen(50);
    ASSERT_GT(listener, 0u);
    const int32_t accepting = make_game_thread();
    adhoc("sceNetAdhocPtpAccept", {listener, peer_mac, peer_port, 0, 0});
    ASSERT_TRUE(waiting(accepting));
    const int32_t bob_open = other.ptp_open(51, halvard::adhoc_mac(), 50, 8192, 200000, 10);
    ASSERT_TRUE(drive([&] { return !waiting(accepting); }));
    // The accept's return value is the id of a new stream, or an error with the top bit set. Data
    // goes through this id, not through the listener's.
    const uint32_t accepted = thread_v0(accepting);
    ASSERT_GT(accepted, 0u);
    ASSERT_LT(accepted, 0x80000000u);
    EXPECT_EQ(memory().load8(peer_mac + 5), 0x0b);
    EXPECT_EQ(memory().load16(peer_port), 51u);
    // Bob's side must have seen the accept too; state 3 is his stream connected.
    ASSERT_TRUE(drive([&] { return other.ptp_info(bob_open).state == 3; }));
    memory().store32(buffer, 0x64636261);
    EXPECT_EQ(send(accepted, 4, 0, 1), 0u);
    got.clear();
    ASSERT_TRUE(drive([&] {
        char part[16];
        got.append(part, static_cast<size_t>(other.ptp_receive(bob_open, part, sizeof part)));
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "abcd");

    // A connect to a listener that never accepts is refused once the server gives up on it.
    const int32_t idle_listener = other.ptp_listen(60, 8192, 4);
    const uint32_t unanswered = open(61, 60, 8192, 0);
    const int32_t refused = make_game_thread();
    adhoc("sceNetAdhocPtpConnect", {unanswered, 0, 0});
    ASSERT_TRUE(waiting(refused));
    // The request must have reached bob's listener before the server's clock jumps, or there would
    // be nothing yet to give up on.
    ASSERT_TRUE(drive([&] { return other.ptp_info(idle_listener).waiting == 1; }));
    // Moves the server's own clock, which is separate from the game's virtual time, so the test
    // need not sleep through the delay.
    server.advance(6s);
    ASSERT_TRUE(drive([&] { return !waiting(refused); }));
    EXPECT_EQ(thread_v0(refused), 0x80410718u);
    // The refusal stays with the socket: later connects and sends repeat it instead of trying
    // again.
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {unanswered, 0, 1}), 0x80410718u);
    EXPECT_EQ(send(unanswered, 4, 0, 1), 0x80410718u);

    // Also closes the accepted stream, the listener and the refused stream, which are still open
    // here.
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    other.shutdown();
}

}  // namespace
}  // namespace adhoc_hle_test
