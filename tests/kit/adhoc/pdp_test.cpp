// sceNetAdhoc's Init, Term and datagram sockets: argument checks, sends and receives
// through the kit's server on loopback, and receives that wait in virtual time.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "adhoc_hle_fixture.h"
#include "adhoc_test_support.h"
#include "kit/settings/settings.h"

namespace adhoc_hle_test {
namespace {

using namespace std::chrono_literals;

// Exercises datagram sockets through the emulated calls, with MACs, lengths and data passed as
// addresses in scratch memory. The first tests run without a server and check arguments, socket
// lifetime and waits, where a receive blocks a game thread and pass() moves virtual time until it
// ends. The last test adds a local server and a second client playing bob, whose work happens in
// real time, so it polls for each step before relying on it. Init must come before a socket is
// created, and Term removes the sockets.
constexpr uint32_t own_mac = scratch;          // the player's MAC
constexpr uint32_t bob_mac = scratch + 0x10;   // the other player's
// Read and written by a receive: it holds the room on the way in and the datagram's size on the
// way out.
constexpr uint32_t length = scratch + 0x20;
constexpr uint32_t from_mac = scratch + 0x30;
constexpr uint32_t from_port = scratch + 0x40;
constexpr uint32_t buffer = scratch + 0x1000;
const halvard::adhoc::Mac bob{0x02, 0, 0, 0, 0, 0x0b};

// Waits in real time for work done on the client's thread. The predicate is tested before the
// deadline, so it runs at least once; virtual time stands still unless the predicate itself moves
// it.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Puts both MACs in emulated memory, since the calls take addresses. The bytes at own_mac must
// equal adhoc_mac(), because a create with another MAC is refused.
class Pdp : public AdhocHleTest {
protected:
    void SetUp() override {
        AdhocHleTest::SetUp();
        halvard::settings::current().adhoc = false;
        halvard::settings::current().server.clear();
        const halvard::adhoc::Mac mac = halvard::adhoc_mac();
        for (uint32_t i = 0; i < 6; ++i) {
            memory().store8(own_mac + i, mac[i]);
            memory().store8(bob_mac + i, bob[i]);
        }
    }
    uint32_t adhoc(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceNetAdhoc", name, args);
    }
    // Sets the length word anew on every call, because a receive overwrites it. Flag 1 returns at
    // once and flag 0 waits; a mac of 0 means the sender's MAC is not wanted.
    uint32_t recv(uint32_t id, uint32_t room, uint32_t timeout, uint32_t flag, uint32_t mac = from_mac) {
        memory().store32(length, room);
        return adhoc("sceNetAdhocPdpRecv", {id, mac, from_port, buffer, length, timeout, flag});
    }
};

TEST_F(Pdp, InitTermAndCreateChecks) {
    // Term succeeds even before Init, while a create is refused until Init has run and a second
    // Init has an error of its own.
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {own_mac, 1, 8192, 0}), 0x80410712u);
    EXPECT_EQ(adhoc("sceNetAdhocInit"), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocInit"), 0x80410713u);
    EXPECT_TRUE(halvard::adhoc_networking_on());
    struct Case {
        uint32_t mac, buffer_size, result;
    };
    // A MAC at ram_end - 5 has five of its six bytes inside RAM, so it is refused like a null one.
    // The last case is readable but belongs to bob.
    for (const Case& c : {Case{0, 8192, 0x80410702}, Case{0x20000000, 8192, 0x80410702},
                          Case{ram_end - 5, 8192, 0x80410702}, Case{own_mac, 0, 0x80410704},
                          Case{bob_mac, 8192, 0x80410702}})
        EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {c.mac, 1, c.buffer_size, 0}), c.result) << std::hex << c.mac;
    // Repeats the last refusal with tracing on, to check that the trace names the MAC that was
    // turned down.
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {bob_mac, 1, 8192, 0}), 0x80410702u);
    const std::string printed = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    EXPECT_THAT(printed, testing::HasSubstr("= 0x80410702 02:00:00:00:00:0b is not ours ra="));
    // The port is taken as 16 bits.
    const uint32_t id = adhoc("sceNetAdhocPdpCreate", {own_mac, 0x12345, 8192, 0});
    ASSERT_GT(id, 0u);
    // Errors have the top bit set, so a value from 1 to 0x7FFFFFFF is an id.
    ASSERT_LT(id, 0x80000000u);
    EXPECT_EQ(halvard::adhoc_state().pdp_sockets.at(static_cast<int32_t>(id)).port, 0x2345);
    // The socket is still open here; Term removes it, so the delete that follows finds no such id.
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_TRUE(halvard::adhoc_state().pdp_sockets.empty());
    EXPECT_EQ(adhoc("sceNetAdhocPdpDelete", {id, 0}), 0x80410701u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {own_mac, 1, 8192, 0}), 0x80410712u);
}

TEST_F(Pdp, SendAndReceiveArgumentChecks) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t id = adhoc("sceNetAdhocPdpCreate", {own_mac, 7, 8192, 0});
    struct Case {
        uint32_t id, mac, data, size, result;
    };
    // Pins the limits: 10240 bytes pass and 10241 do not, and null data is accepted with size 0
    // but not 1. At ram_end - 16 a size of 17 runs one byte past RAM, and 0xFFFFFFFF wraps in 32
    // bits to an end of ram_end - 17, which a plain end check would accept. Valid sends return 0
    // although no server is set up.
    for (const Case& c : {
             Case{id, bob_mac, buffer, 10240, 0},
             Case{id, bob_mac, 0, 0, 0},
             Case{id, bob_mac, buffer, 10241, 0x80410705},
             Case{id, bob_mac, 0, 1, 0x80410705},
             Case{id, bob_mac, 0x20000000, 16, 0x80410705},
             Case{id, bob_mac, ram_end - 16, 0xFFFFFFFF, 0x80410705},
             Case{id, bob_mac, ram_end - 16, 17, 0x80410705},
             Case{id, 0, buffer, 4, 0x80410702},
             Case{id, ram_end - 2, buffer, 4, 0x80410702},
             Case{id + 100, bob_mac, buffer, 4, 0x80410701},
             Case{0xFFFFFFFF, bob_mac, buffer, 4, 0x80410701},
         })
        EXPECT_EQ(adhoc("sceNetAdhocPdpSend", {c.id, c.mac, 7, c.data, c.size, 0, 0}), c.result)
            << std::hex << c.data << " " << c.size;
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {id, 0, 0, 0, length, 0, 1}), 0x80410711u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {id, 0, 0, buffer, 0, 0, 1}), 0x80410711u);
    // Two of the length word's four bytes would lie past the end of RAM.
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {id, 0, 0, buffer, ram_end - 2, 0, 1}), 0x80410711u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {id, 0, 0, 0x20000000, length, 0, 1}), 0x80410711u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {id + 100, 0, 0, buffer, length, 0, 1}), 0x80410701u);
    // With good arguments and nothing queued, flag 1 gives this code instead of waiting.
    EXPECT_EQ(recv(id, 100, 0, 1), 0x80410709u);
}

TEST_F(Pdp, AReceiveTimesOutInVirtualTimeOrEndsWithItsSocket) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t id = adhoc("sceNetAdhocPdpCreate", {own_mac, 7, 8192, 0});
    const int32_t game = make_game_thread();
    // The client is shared and its counter may not be zero, so the test compares against a value
    // taken beforehand.
    const uint64_t timeouts = halvard::adhoc::Client::get().diagnostics().timeouts;
    const uint64_t start = k().now_us;
    // The return value is not used: the game thread blocks, and its result is read with thread_v0
    // once the wait has ended.
    recv(id, 100, 500000, 0);
    ASSERT_TRUE(waiting(game));
    // Stops one microsecond short of the 500000 asked for, so the next step shows that the wait
    // ends neither early nor late.
    pass(499'999);
    EXPECT_TRUE(waiting(game));
    pass(1);
    EXPECT_FALSE(waiting(game));
    EXPECT_EQ(thread_v0(game), 0x80410715u);
    EXPECT_GE(k().now_us - start, 500'000u);
    EXPECT_TRUE(eventually([&] { return halvard::adhoc::Client::get().diagnostics().timeouts == timeouts + 1; }));

    // No timeout: the wait lasts until the socket is deleted.
    const int32_t second = make_game_thread();
    recv(id, 100, 0, 0);
    ASSERT_TRUE(waiting(second));
    pass(10'000'000);
    EXPECT_TRUE(waiting(second));
    EXPECT_EQ(adhoc("sceNetAdhocPdpDelete", {id, 0}), 0u);
    pass(1000);
    EXPECT_FALSE(waiting(second));
    EXPECT_EQ(thread_v0(second), 0x80410701u);
}

TEST_F(Pdp, DatagramsFromAnotherPlayer) {
    adhoc_test::TestServer server;
    ASSERT_NE(server.port, 0);
    halvard::adhoc::Client other;
    create_group_with(server, other, "bob", bob, "PDPGROUP");
    // A fatal assertion in create_group_with returns from that helper alone, so this test has to
    // stop itself.
    if (HasFatalFailure())
        return;
    halvard::adhoc::Client& ours = halvard::adhoc::Client::get();
    ASSERT_TRUE(eventually([&] { return other.in_group() && ours.in_group() && ours.peers().size() == 1; }));
    ASSERT_EQ(call("sceNetAdhoc", "sceNetAdhocInit"), 0u);
    const uint32_t id = adhoc("sceNetAdhocPdpCreate", {own_mac, 7, 8192, 0});
    const int32_t theirs = other.pdp_open(9, 8192);
    // Joining the group is not enough: the test waits until both sides count a link before it
    // sends.
    ASSERT_TRUE(eventually([&] { return ours.diagnostics().links_up == 1 && other.diagnostics().links_up == 1; }));

    const std::string big(200, 'b');
    ASSERT_TRUE(other.pdp_send(theirs, halvard::adhoc_mac(), 7, big.data(), big.size()));
    // Peeking leaves the datagram queued for the receives below.
    ASSERT_TRUE(eventually([&] { return ours.pdp_peek(static_cast<int32_t>(id)).has_value(); }));
    // A room of 100 is too small for 200 bytes: the call fails, writes the size needed into length
    // and keeps the datagram, so the retry with room for 200 gets it whole.
    EXPECT_EQ(recv(id, 100, 0, 1), 0x80400706u);
    EXPECT_EQ(memory().load32(length), 200u);
    EXPECT_EQ(recv(id, 200, 0, 1), 0u);
    EXPECT_EQ(memory().load32(length), 200u);
    EXPECT_EQ(memory().load8(buffer + 199), 'b');
    EXPECT_EQ(memory().load8(from_mac + 5), 0x0b);
    EXPECT_EQ(memory().load16(from_port), 9u);

    // A receive waiting in virtual time takes the datagram when it comes; no MAC wanted.
    const int32_t game = make_game_thread();
    // A marker over the 0x0b left by the last receive. It must survive, since the next receive
    // passes 0 as the MAC address.
    memory().store8(from_mac + 5, 0x77);
    recv(id, 100, 0, 0, 0);
    ASSERT_TRUE(waiting(game));
    ASSERT_TRUE(other.pdp_send(theirs, halvard::adhoc_mac(), 7, "hello", 5));
    // Each try moves virtual time so the waiting receive can look again, while eventually() gives
    // the network real time.
    ASSERT_TRUE(eventually([&] {
        pass(1000);
        return !waiting(game);
    }));
    EXPECT_EQ(thread_v0(game), 0u);
    EXPECT_EQ(memory().load32(length), 5u);
    EXPECT_EQ(memory().load8(buffer + 4), 'o');
    EXPECT_EQ(memory().load8(from_mac + 5), 0x77);

    // Our send reaches the other player.
    memory().store32(buffer, 0x64636261);
    EXPECT_EQ(adhoc("sceNetAdhocPdpSend", {id, bob_mac, 9, buffer, 4, 0, 0}), 0u);
    ASSERT_TRUE(eventually([&] { return other.pdp_peek(theirs).has_value(); }));
    EXPECT_EQ(other.pdp_receive(theirs)->data, "abcd");
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    other.shutdown();
}

}  // namespace
}  // namespace adhoc_hle_test
