// The server's relay service over loopback: datagram sockets and broadcasts,
// stream set-up and forwarding, the size limits and the time-outs.

#include <algorithm>
#include <memory>
#include <vector>

#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_log.h"

namespace adhoc_test {
namespace {

// These tests drive the server through real sockets: players log in on the matchmaking port, then
// open relay connections whose init says which MAC and port they act for and in what role.
// Datagram tests bind sockets and compare the exact bytes that come out at the far end, while
// stream tests pair a connect with a listen and an accept before sending blocks. A login has to be
// in before a relay init that names its MAC, or the server closes that relay connection. Time
// limits are tested by advancing the server's clock, and the reasons for closing are looked up in
// the recent log lines.
bool ring_has(const std::string& text) {
    const auto lines = halvard::adhoc::Client::recent_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; });
}

std::string frame_to(const Mac& mac, uint16_t port, const std::string& payload) {
    return wire::datagram_frame(mac, port, payload);
}

// Every test gets its own server. A test logs its players in first and then opens relay
// connections, which it owns as local values, so one that leaves scope early takes its socket with
// it.
class AdhocRelay : public testing::Test {
protected:
    // A logged-in player on the matchmaking service.
    RawClient& player(uint8_t last, const std::string& group = "", const std::string& source = "127.0.0.1",
                      const char* product = kProduct) {
        // Each client is held through a pointer so that the reference returned below stays valid
        // when a later call makes the vector grow.
        players_.push_back(std::make_unique<RawClient>(server_.port, source));
        RawClient& link = *players_.back();
        link.send(wire::login(mac_ending(last), "p" + std::to_string(last), product));
        if (!group.empty()) link.send(wire::join_group(group));
        // Settling here puts the login and the join in place before the test opens a relay
        // connection for this MAC.
        server_.settle();
        return link;
    }
    // Opens a relay connection without waiting for the server to act on it; a test that depends on
    // the order of two connections settles in between. An empty init sends nothing, which gives a
    // connection that never says who it is.
    RawClient relay(const std::string& init, const std::string& source = "127.0.0.1") {
        RawClient link(server_.relay_port(), source);
        EXPECT_TRUE(link.connected());
        if (!init.empty()) link.send(init);
        return link;
    }
    RawClient bind(uint8_t last, uint16_t port) {
        RawClient link = relay(relay_init(wire::kPdpBind, mac_ending(last), port));
        server_.settle();
        return link;
    }
    // Moves the clock on by 300 ms before the status is read, so callers see figures from after
    // their traffic. The step also counts towards any time-out running in the test.
    halvard::adhoc::ServerStatus fresh_status() {
        server_.advance(300ms);
        return server_.server.status();
    }

    TestServer server_;
    // Declared after the server, so the player links are destroyed before it.
    std::vector<std::unique_ptr<RawClient>> players_;
};

TEST_F(AdhocRelay, AFrameArrivesWithItsSendersAddress) {
    player(0x0a);
    player(0x0b);
    RawClient a = bind(0x0a, 1000);
    RawClient b = bind(0x0b, 2000);
    a.send(frame_to(mac_ending(0x0b), 2000, "hello"));
    // The header is 14 bytes: the sender's MAC, two zero bytes, its port and the payload length,
    // both low byte first. Port 1000 is 0x03E8 and so arrives as e8 03; with the 5 bytes of
    // "hello" that makes 19. The address is the sender's, although the frame was sent with the
    // receiver's.
    EXPECT_EQ(b.read(19), bytes({2, 0, 0, 0, 0, 0x0a, 0, 0, 0xe8, 0x03, 5, 0, 0, 0}) + "hello");
    const auto status = fresh_status();
    EXPECT_EQ(status.relayed_packets, 1);
    EXPECT_EQ(status.relayed_bytes, 5);
    EXPECT_EQ(status.relay_connections, 2);
    EXPECT_TRUE(ring_has("[adhoc-server] datagram socket 02:00:00:00:00:0a port 1000"));
}

TEST_F(AdhocRelay, FramesBehindTheInitAndSplitInitsAreHandled) {
    player(1);
    player(2);
    RawClient b = bind(2, 7);
    // The init and three frames go out in one send, so the server must go on parsing what follows
    // the init. The payloads are 3, 3 and 5 bytes, the 11 added to three headers below.
    RawClient a = relay(relay_init(wire::kPdpBind, mac_ending(1), 7) + frame_to(mac_ending(2), 7, "one") +
                        frame_to(mac_ending(2), 7, "two") + frame_to(mac_ending(2), 7, "three"));
    EXPECT_EQ(b.read(14 * 3 + 11).size(), 14u * 3 + 11);
    RawClient split = relay("");
    const std::string init = relay_init(wire::kPdpBind, mac_ending(1), 8) + frame_to(mac_ending(2), 7, "four");
    // Pieces of 5 bytes cut across both the init and the frame header, and the pause makes it
    // likely that they arrive in separate reads.
    for (std::size_t at = 0; at < init.size(); at += 5) {
        split.send(init.substr(at, 5));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(b.read(18), bytes({2, 0, 0, 0, 0, 1, 0, 0, 8, 0, 4, 0, 0, 0}) + "four");
}

TEST_F(AdhocRelay, ANewerBindReplacesTheOlder) {
    player(1);
    player(2);
    RawClient first = bind(2, 9);
    RawClient second = bind(2, 9);
    // The same MAC and port are bound twice, so the older socket is closed and the frame sent
    // below must reach the newer one.
    EXPECT_TRUE(first.closed_by_server());
    RawClient a = bind(1, 9);
    a.send(frame_to(mac_ending(2), 9, "x"));
    EXPECT_EQ(second.read(15).size(), 15u);
}

TEST_F(AdhocRelay, AFrameToNobodyIsCountedAsDropped) {
    player(1);
    RawClient a = bind(1, 9);
    a.send(frame_to(mac_ending(0x33), 9, "lost"));
    server_.settle();
    EXPECT_EQ(fresh_status().dropped_datagrams, 1);
    EXPECT_TRUE(a.quiet_for(20ms));
}

TEST_F(AdhocRelay, BroadcastsStayInTheSendersGroup) {
    player(1, "A");
    player(2, "A");
    player(3, "A");
    player(4, "B");
    player(5, "A", "127.0.0.1", "ULES99999");  // same name, other product
    player(6);                                   // in no group
    RawClient s = bind(1, 50);
    RawClient same = bind(2, 50);
    RawClient other_port = bind(3, 51);
    RawClient other_group = bind(4, 50);
    RawClient other_product = bind(5, 50);
    RawClient loner = bind(6, 50);
    RawClient unknown = relay(relay_init(wire::kPdpBind, mac_ending(7), 50));  // nobody logged in as 7
    EXPECT_TRUE(unknown.closed_by_server());
    s.send(frame_to(halvard::adhoc::kBroadcastMac, 50, "all"));
    EXPECT_EQ(same.read(17), bytes({2, 0, 0, 0, 0, 1, 0, 0, 50, 0, 3, 0, 0, 0}) + "all");
    // Each of these misses for one reason: another port, another group, another product or no
    // group at all. The sender is in the list because it must not hear its own broadcast.
    for (RawClient* nobody : {&other_port, &other_group, &other_product, &loner, &s}) {
        EXPECT_TRUE(nobody->quiet_for(30ms));
    }
    // From a player outside any group: nobody.
    loner.send(frame_to(halvard::adhoc::kBroadcastMac, 50, "all"));
    EXPECT_TRUE(same.quiet_for(50ms));
}

TEST_F(AdhocRelay, DatagramLengths) {
    player(1);
    player(2);
    RawClient b = bind(2, 9);
    struct Case {
        uint32_t length;
        bool passes;
    };
    // 20480 is the largest payload that passes and 20481 the first refused. The last case is the
    // largest 32-bit value: adding the 14-byte header to it in 32 bits would wrap round to 13 and
    // look small.
    for (const Case c : {Case{20480, true}, Case{0, true}, Case{20481, false}, Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.length);
        // Each round binds afresh because a refused length costs the sender its connection.
        RawClient a = bind(1, 9);
        if (c.passes) {
            a.send(frame_to(mac_ending(2), 9, std::string(c.length, 'd')));
            EXPECT_EQ(b.read(14 + c.length).size(), 14u + c.length);
            EXPECT_TRUE(a.quiet_for(20ms));
        } else {
            // Only the header: the length alone closes it, without waiting for the payload.
            a.send(wire::frame_header(mac_ending(2), 9, c.length));
            EXPECT_TRUE(a.closed_by_server());
        }
    }
    EXPECT_TRUE(ring_has("[adhoc-server] closing datagram socket 02:00:00:00:00:01 port 9: oversized datagram"));
    EXPECT_TRUE(b.quiet_for(20ms));
}

TEST_F(AdhocRelay, InitsThatSpeakForSomeoneElseAreClosed) {
    player(1);
    RawClient before_login = relay(relay_init(wire::kPdpBind, mac_ending(2), 9));
    EXPECT_TRUE(before_login.closed_by_server());
    RawClient other_address = relay(relay_init(wire::kPdpBind, mac_ending(1), 9), "127.0.0.2");
    EXPECT_TRUE(other_address.closed_by_server());
    RawClient unknown_kind = relay(relay_init(9, mac_ending(1), 9));
    EXPECT_TRUE(unknown_kind.closed_by_server());
    EXPECT_TRUE(ring_has("[adhoc-server] closing a relay connection from 127.0.0.1: unknown init type"));
    RawClient silent = relay("");
    // The connection has to be known to the server before the clock moves, or its wait would start
    // late. At exactly 5 s it is still open; one millisecond more closes it.
    server_.settle();
    server_.advance(5s);
    EXPECT_TRUE(silent.quiet_for(30ms));
    server_.advance(1ms);
    EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(AdhocRelay, OneAddressHasAtMost64RelayConnections) {
    // Keeps the connections open, since a closed one would free its place under the cap.
    std::vector<RawClient> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(relay("", "127.0.0.5"));
        // Settles after every 16th connection, so that they reach the server in small batches.
        if (i % 16 == 15) server_.settle();
    }
    server_.settle();
    RawClient extra = relay("", "127.0.0.5");
    EXPECT_TRUE(extra.closed_by_server());
    RawClient elsewhere = relay("", "127.0.0.6");
    EXPECT_TRUE(elsewhere.quiet_for(50ms));
}

TEST_F(AdhocRelay, AStreamIsSetUpAndForwardedWhole) {
    player(1);
    player(2);
    // The request comes before the listener exists and is offered once it does.
    RawClient connecting = relay(relay_init(wire::kPtpConnect, mac_ending(1), 300, mac_ending(2), 80));
    // Sent while there is no other end yet. The server has to keep the block and deliver it after
    // the accepting side's notice, as the reads below check.
    connecting.send(wire::stream_block("early"));
    server_.settle();
    RawClient listener = relay(relay_init(wire::kPtpListen, mac_ending(2), 80));
    EXPECT_EQ(listener.read(10), wire::stream_notice(mac_ending(1), 300));
    // A listener only receives offers; what it sends goes nowhere and does not close it, as the
    // last check of this test shows.
    listener.send("discarded");
    // An accept names its own end first and then the end that is connecting, the reverse of the
    // connect's order. Each side's notice then carries the address of the other.
    RawClient accepting = relay(relay_init(wire::kPtpAccept, mac_ending(2), 80, mac_ending(1), 300));
    EXPECT_EQ(connecting.read(10), wire::stream_notice(mac_ending(2), 80));
    EXPECT_EQ(accepting.read(10), wire::stream_notice(mac_ending(1), 300));
    EXPECT_EQ(accepting.read(9), wire::stream_block("early"));
    // The largest block allowed; StreamFaults sends a length one byte higher.
    const std::string big(102400, 'b');
    accepting.send(wire::stream_block(big));
    EXPECT_EQ(connecting.read(4 + big.size(), 5000ms), wire::stream_block(big));
    EXPECT_EQ(fresh_status().streams, 1);
    EXPECT_TRUE(ring_has("[adhoc-server] stream 02:00:00:00:00:01 port 300 <-> 02:00:00:00:00:02 port 80 established"));
    EXPECT_TRUE(connecting.quiet_for(20ms));
    EXPECT_TRUE(accepting.quiet_for(5ms));

    // One end closes: the other gets what was queued, then ends.
    connecting.send(wire::stream_block("last"));
    // Lets the server take in the block before the connection closes, so that the check is about
    // data already queued.
    server_.settle();
    connecting.close_now();
    EXPECT_EQ(accepting.read(8), wire::stream_block("last"));
    EXPECT_TRUE(accepting.closed_by_server());
    EXPECT_TRUE(listener.quiet_for(20ms));
}

TEST_F(AdhocRelay, ASlowStreamReaderHoldsTheSenderBackAndLosesNothing) {
    player(1);
    player(2);
    RawClient listener = relay(relay_init(wire::kPtpListen, mac_ending(2), 80));
    server_.settle();
    RawClient connecting = relay(relay_init(wire::kPtpConnect, mac_ending(1), 300, mac_ending(2), 80));
    EXPECT_EQ(listener.read(10).size(), 10u);
    RawClient accepting = relay(relay_init(wire::kPtpAccept, mac_ending(2), 80, mac_ending(1), 300));
    EXPECT_EQ(connecting.read(10).size(), 10u);
    EXPECT_EQ(accepting.read(10).size(), 10u);
    // 64 MiB, far beyond what the sockets buffer, while the accepting side reads nothing: the sender's sends block once the
    // server stops reading, so they run on a thread of their own.
    std::string blocks;
    // Neighbouring blocks carry different letters, so a lost, repeated or swapped block shows up
    // in the comparison and not only in the length.
    for (int i = 0; i < 1024; ++i) blocks += wire::stream_block(std::string(65536, static_cast<char>('a' + i % 26)));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(connecting.send(blocks));
        sent = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sent.load());  // held back, not buffered without bound
    // Reading must come before the join: the sender can finish only once this side drains the
    // stream, so the other order would wait for ever.
    const std::string got = accepting.read(blocks.size(), 20000ms);
    sender.join();
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and not 64 MiB of text.
    EXPECT_TRUE(got == blocks) << got.size() << " of " << blocks.size() << " bytes";
    EXPECT_FALSE(accepting.closed_by_server(20ms));
}

TEST_F(AdhocRelay, StreamFaults) {
    player(1);
    player(2);
    RawClient listener = relay(relay_init(wire::kPtpListen, mac_ending(2), 80));
    server_.settle();
    // The accept names port 301, from which nobody has asked to connect. Only that connection is
    // closed; the listener still gets the offer from port 300 below.
    RawClient wrong = relay(relay_init(wire::kPtpAccept, mac_ending(2), 80, mac_ending(1), 301));
    EXPECT_TRUE(wrong.closed_by_server());
    EXPECT_TRUE(ring_has("refusing an accept from 02:00:00:00:00:02 port 80: no such connection is waiting"));

    RawClient connecting = relay(relay_init(wire::kPtpConnect, mac_ending(1), 300, mac_ending(2), 80));
    EXPECT_EQ(listener.read(10).size(), 10u);
    RawClient accepting = relay(relay_init(wire::kPtpAccept, mac_ending(2), 80, mac_ending(1), 300));
    EXPECT_EQ(connecting.read(10).size(), 10u);
    EXPECT_EQ(accepting.read(10).size(), 10u);
    // Only the length is sent, one over the limit of 102400, so the server must act without
    // waiting for the block. Both ends of the stream are closed.
    accepting.send(u32_bytes(102401));
    EXPECT_TRUE(accepting.closed_by_server());
    EXPECT_TRUE(connecting.closed_by_server());
    EXPECT_TRUE(ring_has("[adhoc-server] closing a stream of 02:00:00:00:00:02: oversized block"));
}

TEST_F(AdhocRelay, StreamRequestsTimeOut) {
    player(1);
    player(2);
    // Two ways to run out of time: port 90 never has a listener, while the request for port 91 is
    // offered but never accepted. Each leaves its own log line.
    RawClient nobody_listens = relay(relay_init(wire::kPtpConnect, mac_ending(1), 400, mac_ending(2), 90));
    server_.settle();
    RawClient listener = relay(relay_init(wire::kPtpListen, mac_ending(2), 91));
    RawClient never_accepted = relay(relay_init(wire::kPtpConnect, mac_ending(1), 401, mac_ending(2), 91));
    // Reading the offer proves that the second request has reached the server before the clock
    // moves.
    EXPECT_EQ(listener.read(10), wire::stream_notice(mac_ending(1), 401));
    server_.advance(5s);
    EXPECT_TRUE(nobody_listens.quiet_for(20ms));
    EXPECT_TRUE(never_accepted.quiet_for(5ms));
    server_.advance(1ms);
    EXPECT_TRUE(nobody_listens.closed_by_server());
    EXPECT_TRUE(never_accepted.closed_by_server());
    EXPECT_TRUE(ring_has("[adhoc-server] stream request 02:00:00:00:00:01 port 400 found no listening socket"));
    EXPECT_TRUE(ring_has("[adhoc-server] stream request 02:00:00:00:00:01 port 401 was not accepted"));
    // An offer that expires does not take the listening socket with it.
    EXPECT_TRUE(listener.quiet_for(20ms));
}

}  // namespace
}  // namespace adhoc_test
