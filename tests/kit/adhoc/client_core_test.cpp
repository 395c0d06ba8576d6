// The ad hoc client's state without its thread: the server text, the server's
// messages, the relay sockets and their readers, the caps on what a server or
// the guest can make it hold, and the diagnostics snapshot.

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/client_log_file.h"

namespace {

using namespace adhoc_test;
using halvard::adhoc::ClientCore;
using halvard::adhoc::ClientEvent;
using halvard::adhoc::ClientTime;
using halvard::adhoc::Identity;

// The client's own MAC in every core built here. Its text form in the log file is
// 02:00:00:00:00:01, and a PEER_JOINED that carries it must not produce a peer.
const Mac kOwn = mac_ending(0x01);

// A fixed instant in place of the real clock, so that each age and timeout below is exact to the
// nanosecond. It lies an hour after the epoch, which keeps it distinct from a default ClientTime.
ClientTime t0() { return ClientTime{} + std::chrono::hours(1); }

// A core started against a server, logged in on a link whose socket is a harmless file.
struct Core {
    ClientCore core;
    // The fields are set after start() and place the core directly in the logged-in state, without
    // a connect or a login exchange. The link gets a real descriptor because tests check that
    // has_socket() turns false when a fault ends the link.
    Core() {
        core.start(Identity{"127.0.0.1", "me", kOwn, kProduct}, t0());
        core.link.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        core.link.connected = true;
        core.drop_requested = false;
        core.logged_in = true;
        core.server_address = halvard::adhoc::net::Address{};
    }
    ~Core() { core.close_all(); }
    // Parses in the calling thread, so the effects are visible on return. Bytes of an incomplete
    // message stay in link.input and are completed by the next feed. It writes the input directly,
    // so it also works after the core has closed its link.
    void feed(const std::string& bytes, ClientTime now = t0()) {
        core.link.input += bytes;
        core.dispatch_control(now);
    }
    // join() only records and sends the request; the group counts as entered when the BSSID reply
    // arrives. This leaves a connected event in the queue, so a test that compares events
    // afterwards must take it into account.
    void join_group(const std::string& name = "ABC") {
        core.join(name, t0());
        feed(wire::group_bssid(mac_ending(0x50)));
    }
    // A socket whose relay link is a harmless file and counts as connected.
    void link_up(halvard::adhoc::net::Connection& link) {
        // connect_started is set to t0 because the back-off reset measures how long a link has
        // held from that time.
        link.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        link.connected = true;
        link.connect_started = t0();
    }
};

// The ring is static in Client, so lines from earlier tests in the same process match as well. A
// check that a text is absent therefore needs a text that no other test logs.
bool ring_has(const std::string& text) {
    for (const std::string& line : halvard::adhoc::Client::recent_lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Counts matching lines, not occurrences. Since the ring outlives a single test, callers take the
// count before their action and compare the difference.
int ring_count(const std::string& text) {
    const auto lines = halvard::adhoc::Client::recent_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.find(text) != line.npos; }));
}

TEST(AdhocClientCore, ServerTextsGivePortsAndHosts) {
    // The relay port is the server port plus one, unless that leaves 16 bits: 65535 keeps its port
    // but gets the default relay 27313. Ports 0, 70000 and abc fall back to 27312, while "
    // +27400x" still reads as 27400. Text with several colons and no brackets is all host, and an
    // unclosed bracket stays part of the host.
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
        uint16_t relay;
    } cases[] = {
        {"example", "example", 27312, 27313},       {"example:27400", "example", 27400, 27401},
        {"example:65535", "example", 65535, 27313}, {"example:0", "example", 27312, 27313},
        {"example:70000", "example", 27312, 27313}, {"example:abc", "example", 27312, 27313},
        {"example: +27400x", "example", 27400, 27401}, {"[::1]", "::1", 27312, 27313},
        {"[::1]x", "::1", 27312, 27313},             {"[::1]:27400", "::1", 27400, 27401},
        {"fe80::1:2", "fe80::1:2", 27312, 27313},   {"[::1", "[::1", 27312, 27313},
    };
    for (const Case& c : cases) {
        const halvard::adhoc::ServerTarget target = halvard::adhoc::parse_server_text(c.text);
        EXPECT_EQ(target.host, c.host) << c.text;
        EXPECT_EQ(target.port, c.port) << c.text;
        EXPECT_EQ(target.relay_port, c.relay) << c.text;
    }
}

TEST(AdhocClientCore, ServerMessagesFillPeersGroupsAndEvents) {
    Core c;
    c.core.join("ABC", t0());
    EXPECT_EQ(c.core.link.output, wire::join_group("ABC"));
    // Split over reads, several in one, and the own MAC ignored.
    const std::string messages = wire::peer_joined("bob", mac_ending(0x22), 7) +
                                 wire::peer_joined("me", kOwn, 8) + wire::group_bssid(mac_ending(0x50));
    // The cut at byte 50 falls inside the first message, so nothing may be applied until the rest
    // has arrived.
    c.feed(messages.substr(0, 50));
    EXPECT_TRUE(c.core.peers.empty());
    c.feed(messages.substr(50));
    ASSERT_EQ(c.core.peers.size(), 1u);
    // take_events() empties the queue, so the later event checks speak only for what was queued
    // after this line.
    EXPECT_EQ(c.core.take_events(), std::vector<ClientEvent>{ClientEvent::connected});
    ASSERT_TRUE(c.core.current_group());
    EXPECT_EQ(c.core.current_group()->bssid, mac_ending(0x50));
    // A known MAC replaces the name and id; PEER_LEFT with an unknown id changes nothing.
    c.feed(wire::peer_joined("bobby", mac_ending(0x22), 9) + wire::peer_left(7));
    ASSERT_EQ(c.core.peer_list().size(), 1u);
    EXPECT_EQ(c.core.peer_list()[0].name, "bobby");
    // The peer is stored under its MAC but leaves by id. Once bobby had replaced bob the id was 9,
    // which is why 7 removed nobody and 9 does.
    c.feed(wire::peer_left(9));
    EXPECT_TRUE(c.core.peer_list().empty());
    // GROUP_FOUND outside a scan is collected; SCAN_DONE without a request queues nothing.
    c.feed(wire::group_found("G1", mac_ending(0x60)) + wire::scan_done());
    EXPECT_EQ(c.core.scan_result_list().size(), 1u);
    EXPECT_TRUE(c.core.take_events().empty());
    // Joining the group the game is in confirms at once and sends nothing.
    c.core.link.output.clear();
    // The output was cleared just before, so the empty check below can only refer to this second
    // join and not to the bytes of the first.
    c.core.join("ABC", t0());
    EXPECT_EQ(c.core.take_events(), std::vector<ClientEvent>{ClientEvent::connected});
    EXPECT_TRUE(c.core.link.output.empty());
}

TEST(AdhocClientCore, BadOpcodesEndTheLinkAfterTheMessagesBeforeThem) {
    // The value 255 also proves that the opcode is read as an unsigned byte: as a signed one it
    // would be logged as -1 and the ring check would not match.
    for (int opcode : {1, 8, 255}) {
        Core c;
        c.core.join("ABC", t0());
        // The length of an unknown message cannot be known, so there is no place to resume
        // parsing. The BSSID behind the bad byte must therefore be ignored, which in_group_now()
        // shows below.
        c.feed(wire::peer_joined("bob", mac_ending(0x22), 7) + bytes({opcode}) + wire::group_bssid(mac_ending(1)));
        // The core's table is read directly: the peer parsed before the bad byte is still there
        // although the link has already ended.
        EXPECT_EQ(c.core.peers.size(), 1u) << opcode;
        EXPECT_FALSE(c.core.logged_in);
        EXPECT_FALSE(c.core.link.has_socket());
        EXPECT_EQ(c.core.last_error, "protocol error");
        EXPECT_FALSE(c.core.in_group_now());
        EXPECT_TRUE(ring_has("the server sent an unknown adhocctl opcode " + std::to_string(opcode) + "; reconnecting"));
    }
}

// A server that answers every login with nonsense: the console hears of it a few times a
// second, the ring every time.
TEST(AdhocClientCore, BadOpcodeLinesAreRateLimitedOnTheConsole) {
    Core c;
    const int before = ring_count("the server sent an unknown adhocctl opcode 9; reconnecting");
    testing::internal::CaptureStderr();
    // These hundred faults fall between 0 and 99 ms, inside one second: five are printed and 95
    // held back. The one at 1500 ms is past that second, so it is printed along with the summary
    // of the 95. The ring receives all 101.
    for (int k = 0; k < 100; ++k) c.feed(bytes({9}), t0() + std::chrono::milliseconds(k));
    c.feed(bytes({9}), t0() + 1500ms);
    const std::string printed = testing::internal::GetCapturedStderr();
    int lines = 0;
    // Searches for the part of the text that the summary line lacks, so "95 more lines like this
    // suppressed" does not add to the count.
    for (std::size_t at = printed.find("unknown adhocctl opcode 9"); at != std::string::npos;
         at = printed.find("unknown adhocctl opcode 9", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, halvard::adhoc::kProtocolLinesPerSecond + 1);
    EXPECT_NE(printed.find("[adhoc] 95 more lines like this suppressed\n"), std::string::npos) << printed;
    EXPECT_EQ(ring_count("the server sent an unknown adhocctl opcode 9; reconnecting"), before + 101);
}

TEST(AdhocClientCore, AHostileServerCannotGrowTheTables) {
    Core c;
    c.join_group();
    // A fixed seed gives the same MACs on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string flood;
    for (int i = 0; i < 100000; ++i) {
        Mac mac{};
        for (auto& b : mac) b = static_cast<uint8_t>(random());
        flood += wire::peer_joined("x", mac, static_cast<uint32_t>(i));
        // The shift binds tighter than the comparison, so this feeds the core whenever more than 1
        // MiB has built up. The test string stays small, and each feed ends on a message boundary.
        if (flood.size() > 1 << 20) {
            c.feed(flood);
            flood.clear();
        }
    }
    c.feed(flood);
    EXPECT_EQ(c.core.peers.size(), halvard::adhoc::kMaxPeers);
    std::string groups;
    // The cast wraps at 256, so the 5000 messages carry only 256 different MACs, each sent 19 or
    // 20 times.
    for (int i = 0; i < 5000; ++i) groups += wire::group_found("G", mac_ending(static_cast<uint8_t>(i)));
    c.feed(groups + wire::scan_done());
    EXPECT_EQ(c.core.scan_result_list().size(), halvard::adhoc::kMaxScanResults);
}

// A newline in a name would split one log line into two, so the line shows a question mark in its
// place.
TEST(AdhocClientCore, PeerNamesInLinesAreMadeSafe) {
    Core c;
    c.join_group();
    c.feed(wire::peer_joined("a\nb", mac_ending(0x33), 1));
    EXPECT_TRUE(ring_has("[adhoc] peer joined: a?b"));
    // PEER_LEFT carries only the id, so the name in the next line comes from the stored peer and
    // has to be cleaned there as well.
    c.feed(wire::peer_left(1));
    EXPECT_TRUE(ring_has("[adhoc] peer left: a?b"));
    EXPECT_FALSE(ring_has("peer joined: a\nb"));
}

TEST(AdhocClientCore, HandlesPortsAndCaps) {
    Core c;
    // Both socket kinds draw handles from one counter, hence 1 and then 2. Their port spaces are
    // separate: port 0 asks for a free one and each kind gets 32768. A second PTP socket on 32768
    // is refused with 0.
    EXPECT_EQ(c.core.pdp_open(0, 8192), 1);
    EXPECT_EQ(c.core.pdp_links[1].port, 32768);
    EXPECT_EQ(c.core.ptp_listen(0, 8192, 1), 2);
    EXPECT_EQ(c.core.ptp_links[2].port, 32768);
    EXPECT_EQ(c.core.ptp_listen(32768, 8192, 1), 0);
    c.core.pdp_close(1);
    c.core.ptp_close(2);
    // A closing socket's port is free again.
    const int32_t third = c.core.pdp_open(32768, uint64_t{1} << 32);
    // The handle is 3 and not 4 because the refused listen consumed none. The requested size of
    // 2^32 would become 0 if cut to 32 bits, so the cap must be applied to the full 64-bit value.
    EXPECT_EQ(third, 3);
    EXPECT_EQ(c.core.pdp_links[3].buffer_size, halvard::adhoc::kMaxSocketBuffer);
    const int32_t listener = c.core.ptp_listen(0, uint64_t{4} << 30, 100000);
    EXPECT_EQ(c.core.ptp_info(listener).buffer_size, halvard::adhoc::kMaxSocketBuffer);
    EXPECT_EQ(c.core.ptp_links[listener].backlog, halvard::adhoc::kMaxBacklog);
    // With no request waiting, accept returns 0 and takes no handle, so the counter still stands
    // right behind the listener.
    EXPECT_EQ(c.core.ptp_accept(listener, t0()), 0);
    EXPECT_EQ(c.core.next_handle, listener + 1);
}

TEST(AdhocClientCore, DatagramsAreQueuedForEachDestination) {
    Core c;
    c.join_group();
    // Registers the peers 0x41, 0x42 and 0x43. They are the destinations that the broadcast
    // further down is expanded to.
    for (uint8_t i = 1; i <= 3; ++i) c.feed(wire::peer_joined("p", mac_ending(0x40 + i), i));
    const int32_t handle = c.core.pdp_open(0, 8192);
    halvard::adhoc::PdpLink& link = c.core.pdp_links[handle];
    // Not linked: dropped, still true.
    const std::string payload(10240, 'x');
    // A datagram that cannot be sent is counted as dropped and still reported as sent, since
    // datagrams may get lost anyway. False is kept for a handle that does not exist, as the last
    // check shows.
    EXPECT_TRUE(c.core.pdp_send(handle, mac_ending(0x41), 9, payload.data(), payload.size()));
    EXPECT_EQ(c.core.counters.dropped, 1u);
    c.link_up(link.link);
    EXPECT_TRUE(c.core.pdp_send(handle, mac_ending(0x41), 9, payload.data(), payload.size()));
    EXPECT_EQ(link.link.output.size(), 14 + payload.size());
    // A payload of 10240 bytes is the largest taken. One byte more is dropped whole, not
    // shortened, so the output keeps its 14 header bytes plus 10240.
    EXPECT_TRUE(c.core.pdp_send(handle, mac_ending(0x41), 9, payload.data(), payload.size() + 1));
    EXPECT_EQ(link.link.output.size(), 14 + payload.size());
    EXPECT_EQ(c.core.counters.dropped, 2u);
    link.link.output.clear();
    // A broadcast becomes one addressed frame per known peer, in ascending MAC order here. Each
    // takes 14 header bytes plus 2 of payload, so three peers give 48 bytes.
    EXPECT_TRUE(c.core.pdp_send(handle, halvard::adhoc::kBroadcastMac, 9, "hi", 2));
    ASSERT_EQ(link.link.output.size(), 3 * 16u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(link.link.output.substr(i * 16, 16), wire::datagram_frame(mac_ending(0x41 + i), 9, "hi"));
    }
    // One unicast plus three broadcast frames. The two dropped sends are not counted.
    EXPECT_EQ(c.core.counters.packets_out, 4u);
    EXPECT_FALSE(c.core.pdp_send(99, mac_ending(1), 1, "x", 1));
}

TEST(AdhocClientCore, ReceivedDatagramsRespectTheBuffer) {
    Core c;
    c.join_group();
    // With a buffer of 100 bytes, payloads of 60 and 40 fill it exactly. The single byte after
    // them would make 101 and is dropped, though it still counts among the packets received.
    const int32_t handle = c.core.pdp_open(0, 100);
    halvard::adhoc::PdpLink& link = c.core.pdp_links[handle];
    c.link_up(link.link);
    const std::string frame = wire::datagram_frame(mac_ending(0x22), 5, std::string(60, 'a'));
    // Header first, payload later: delivered once, whole.
    link.link.input = frame.substr(0, 20);
    // The first 20 bytes are the 14 of the header and 6 of the 60 payload bytes. The reader must
    // leave them in the input and deliver nothing yet.
    c.core.read_pdp_input(handle, link, t0());
    EXPECT_EQ(link.received.size(), 0u);
    link.link.input += frame.substr(20) + wire::datagram_frame(mac_ending(0x22), 5, std::string(40, 'b')) +
                       wire::datagram_frame(mac_ending(0x22), 5, "c");
    c.core.read_pdp_input(handle, link, t0());
    ASSERT_EQ(link.received.size(), 2u);
    EXPECT_EQ(link.waiting_bytes, 100u);
    EXPECT_EQ(c.core.counters.dropped, 1u);
    EXPECT_EQ(c.core.counters.packets_in, 3u);
    EXPECT_EQ(c.core.pdp_receive(handle)->data, std::string(60, 'a'));
    // An oversized frame fails the link, empties the input.
    link.link.input = wire::frame_header(mac_ending(0x22), 5, 20481) + "zz";
    // The fault is judged from the length in the header alone: 20481 bytes are announced but only
    // two are present. Waiting for the remainder would let the input grow.
    c.core.read_pdp_input(handle, link, t0());
    EXPECT_TRUE(link.link.failed);
    EXPECT_TRUE(link.link.input.empty());
}

TEST(AdhocClientCore, RelayBackOffAndItsReset) {
    Core c;
    const int32_t handle = c.core.pdp_open(0, 8192);
    const int32_t listener = c.core.ptp_listen(0, 8192, 1);
    halvard::adhoc::PdpLink& pdp = c.core.pdp_links[handle];
    halvard::adhoc::PtpLink& ptp = c.core.ptp_links[listener];
    std::vector<uint64_t> delays;
    ClientTime now = t0();
    // Each turn that finds the link failed doubles the delay, from 250 ms up to the ceiling of
    // 4000 ms. The sixth failure therefore leaves it unchanged. Time stands still in this loop, so
    // the growth depends on the failures alone.
    for (int i = 0; i < 6; ++i) {
        pdp.link.failed = true;
        ptp.link.failed = true;
        c.core.pdp_turn(now);
        c.core.ptp_turn(now);
        delays.push_back(pdp.delay);
        EXPECT_EQ(ptp.delay, pdp.delay);
    }
    EXPECT_EQ(delays, (std::vector<uint64_t>{250, 500, 1000, 2000, 4000, 4000}));
    // A link that held for more than 3 s starts again at 250 ms; a listener never does.
    c.link_up(pdp.link);
    c.link_up(ptp.link);
    // link_up() dated the connect at t0, so this is exactly 3 s and not yet enough. One nanosecond
    // later the delay drops to 0, and the next failure would begin at 250 ms again.
    c.core.pdp_turn(t0() + std::chrono::seconds(3));
    EXPECT_EQ(pdp.delay, 4000u);
    c.core.pdp_turn(t0() + std::chrono::seconds(3) + std::chrono::nanoseconds(1));
    c.core.ptp_turn(t0() + std::chrono::seconds(60));
    EXPECT_EQ(pdp.delay, 0u);
    EXPECT_EQ(ptp.delay, 4000u);
}

TEST(AdhocClientCore, StreamRequestsBacklogAndAge) {
    Core c;
    c.join_group();
    // A backlog of 0 still leaves room for one request. The second notice finds the queue full and
    // is discarded, so the earlier caller keeps its place.
    const int32_t listener = c.core.ptp_listen(0, 8192, 0);
    halvard::adhoc::PtpLink& link = c.core.ptp_links[listener];
    link.link.input = wire::stream_notice(mac_ending(0x22), 1) + wire::stream_notice(mac_ending(0x23), 2);
    c.core.read_ptp_input(listener, link, t0());
    ASSERT_EQ(link.pending.size(), 1u);
    EXPECT_EQ(link.pending.front().mac, mac_ending(0x22));
    // 4.5 s old is still taken.
    const int32_t accepted = c.core.ptp_accept(listener, t0() + std::chrono::milliseconds(4500));
    // State 3 is an established stream. The accepted one has it at once, before a relay link of
    // its own has been brought up by the test.
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(c.core.ptp_info(accepted).state, 3);
    link.link.input = wire::stream_notice(mac_ending(0x24), 3);
    c.core.read_ptp_input(listener, link, t0());
    // One nanosecond beyond 4.5 s the request is too old. Accept also removes it, so it does not
    // hold the only backlog place against a later caller.
    EXPECT_EQ(c.core.ptp_accept(listener, t0() + std::chrono::milliseconds(4500) + std::chrono::nanoseconds(1)), 0);
    EXPECT_TRUE(link.pending.empty());
}

TEST(AdhocClientCore, StreamSendSplitsBlocksAndReceiveEnds) {
    Core c;
    c.join_group();
    const int32_t handle = c.core.ptp_open(0, mac_ending(0x22), 7, 200000, 0, 0);
    halvard::adhoc::PtpLink& link = c.core.ptp_links[handle];
    EXPECT_EQ(c.core.ptp_send(handle, "x", 1), 0u);  // still connecting
    c.link_up(link.link);
    // The relay's notice comes first on a connecting stream and moves it to state 3. Bytes after
    // it are length-prefixed blocks, even when they arrive in the same read.
    link.link.input = wire::stream_notice(mac_ending(0x22), 7) + wire::stream_block("hello");
    c.core.read_ptp_input(handle, link, t0());
    EXPECT_EQ(link.state, 3);
    const std::string data(120000, 'd');
    const uint64_t before = c.core.counters.packets_out;
    // The 120000 bytes go out as blocks of 51200, 51200 and 17600, each behind a 4-byte length.
    // That adds 12 bytes and puts the lengths at offsets 0, 51204 and 102408. The packet counter
    // rises once per call, not per block.
    EXPECT_EQ(c.core.ptp_send(handle, data.data(), data.size()), 120000u);
    EXPECT_EQ(c.core.counters.packets_out, before + 1);
    const std::string& out = link.link.output;
    ASSERT_EQ(out.size(), 120000u + 12);
    EXPECT_EQ(wire::read_u32(reinterpret_cast<const uint8_t*>(out.data())), 51200u);
    EXPECT_EQ(wire::read_u32(reinterpret_cast<const uint8_t*>(out.data() + 51204)), 51200u);
    EXPECT_EQ(wire::read_u32(reinterpret_cast<const uint8_t*>(out.data() + 102408)), 17600u);
    // Only what fits the buffer is taken (the room read before the send that fills it).
    const uint64_t room = 200000u - out.size();
    // The room is 200000 - 120012 = 79988 bytes, because earlier length prefixes count as used.
    // All of it is taken, so the prefixes of the new blocks are not deducted.
    const uint64_t taken = c.core.ptp_send(handle, data.data(), data.size());
    EXPECT_EQ(taken, room);
    // The link ends: the stream is disconnected and its bytes can still be read.
    link.link.failed = true;
    // The turn is what acts on the failed flag. It changes the state to 5 but must keep the
    // received bytes for the game to read.
    c.core.ptp_turn(t0());
    EXPECT_EQ(link.state, 5);
    char buffer[16] = {};
    EXPECT_EQ(c.core.ptp_receive(handle, buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(AdhocClientCore, ConnectingStreamsRetryThenAreRefused) {
    Core c;
    // The final argument allows two retries, so three failures are needed: the first two keep
    // state 2 and set a new try 100 ms ahead, the third ends in state 4, refused.
    const int32_t handle = c.core.ptp_open(0, mac_ending(0x22), 7, 8192, 0, 2);
    halvard::adhoc::PtpLink& link = c.core.ptp_links[handle];
    for (int i = 0; i < 2; ++i) {
        link.link.failed = true;
        c.core.ptp_turn(t0());
        EXPECT_EQ(link.state, 2);
        EXPECT_EQ(link.retry_at, t0() + std::chrono::milliseconds(100));
    }
    link.link.failed = true;
    c.core.ptp_turn(t0());
    EXPECT_EQ(link.state, 4);
}

TEST(AdhocClientCore, HeardKeepsTheNewestMacs) {
    Core c;
    c.join_group();
    const int32_t handle = c.core.pdp_open(0, 1 << 20);
    halvard::adhoc::PdpLink& link = c.core.pdp_links[handle];
    for (int i = 0; i < 3000; ++i) {
        // Spreading the counter over two bytes gives 3000 different MACs; 2999 becomes 11 and 183.
        // None of them belongs to a known peer, so the table also records strangers.
        link.link.input = wire::datagram_frame(Mac{2, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 1, "");
        // Every frame arrives one millisecond after the previous one, so it is always clear which
        // entry is oldest and has to make room.
        c.core.read_pdp_input(handle, link, t0() + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(c.core.heard.size(), halvard::adhoc::kMaxHeard);
    EXPECT_EQ(c.core.heard.count(Mac{2, 0, 0, 0, 2999 >> 8, 2999 & 0xFF}), 1u);
    EXPECT_EQ(c.core.heard.count(Mac{2, 0, 0, 0, 0, 0}), 0u);
}

TEST(AdhocClientCore, DiagnosticsShowSocketsPeersAndRates) {
    Core c;
    const int32_t pdp = c.core.pdp_open(0, 8192);
    halvard::adhoc::Diagnostics d = c.core.build_diagnostics(t0());
    ASSERT_EQ(d.sockets.size(), 1u);
    EXPECT_EQ(d.sockets[0].state, "waiting for a group");
    // A rate needs an earlier snapshot to compare with, so the first one reports 0.
    EXPECT_EQ(d.packets_in_per_second, 0u);
    EXPECT_EQ(d.joining, std::nullopt);
    c.core.join("ABC", t0());
    d = c.core.build_diagnostics(t0());
    EXPECT_EQ(d.joining, std::optional<std::string>("ABC"));
    c.feed(wire::group_bssid(mac_ending(0x50)) + wire::peer_joined("bob", mac_ending(0x22), 1));
    const int32_t listener = c.core.ptp_listen(0, 8192, 4);
    halvard::adhoc::PtpLink& link = c.core.ptp_links[listener];
    link.link.input = wire::stream_notice(mac_ending(0x22), 1) + wire::stream_notice(mac_ending(0x23), 2);
    c.core.read_ptp_input(listener, link, t0());
    // Raised by hand after the snapshot at t0. The next snapshot comes 500 ms later, so 100
    // packets in half a second must appear as 200 per second.
    c.core.counters.packets_in += 100;
    d = c.core.build_diagnostics(t0() + std::chrono::milliseconds(500));
    EXPECT_EQ(d.packets_in_per_second, 200u);
    EXPECT_EQ(d.group, std::optional<std::string>("ABC"));
    ASSERT_EQ(d.sockets.size(), 2u);
    // The same socket was "waiting for a group" before the join. In a group it is "linking" until
    // its relay connection is up.
    EXPECT_EQ(d.sockets[0].state, "linking");
    EXPECT_EQ(d.sockets[0].handle, pdp);
    EXPECT_EQ(d.sockets[1].state, "linking, 2 waiting");
    EXPECT_EQ(d.sockets[1].kind, "PTP listen");
    ASSERT_EQ(d.peers.size(), 1u);
    // Peer 0x22 has sent a stream request, but that does not count as having been heard. Its time
    // in the group runs from the PEER_JOINED at t0, which gives the 500 ms below.
    EXPECT_EQ(d.peers[0].heard, std::nullopt);
    EXPECT_EQ(d.peers[0].in_group_for, 500u);
    EXPECT_EQ(d.sockets_open, 2u);
}

}  // namespace

namespace {

using halvard::adhoc::Diagnostics;

TEST(AdhocClientLog, TheFileLayoutLineByLine) {
    Diagnostics d;
    d.mac = kOwn;
    d.name = "me\x01";
    d.product = kProduct;
    // Missing text is shown as a dash, a missing server as (none), and the control byte in the
    // name as a question mark. The round trip line is left out entirely while no value exists.
    EXPECT_EQ(halvard::adhoc::log_file_text(d, {"12:00:00.000 [adhoc] one"}),
              "Glidewake Skelda Native ad hoc log\n\n"
              "server: (none) -> -\n"
              "state: off, failed attempts 0, reconnects 0, last error: -\n"
              "me: 02:00:00:00:00:01 \"me?\" ULUS10000\n"
              "group: -\n"
              "traffic: in 0 packets / 0 bytes, out 0 packets / 0 bytes; dropped 0, timeouts 0\n\n"
              "12:00:00.000 [adhoc] one\n");
    d.server = "host:27400";
    d.server_address = "10.0.0.1:27400";
    d.state = 2;
    d.failures = 3;
    d.reconnects = 1;
    d.last_error = "closed";
    d.round_trip = 0.25;
    d.joining = "ABC";
    d.peers.push_back({mac_ending(0x22), "a\nb", 1500, std::nullopt});
    d.peers.push_back({mac_ending(0x23), "c", 10, 7});
    halvard::adhoc::SocketDiagnostics pdp;
    pdp.kind = "PDP";
    pdp.handle = 1;
    pdp.port = 32768;
    pdp.state = "linking";
    halvard::adhoc::SocketDiagnostics ptp;
    ptp.kind = "PTP open";
    ptp.handle = 2;
    ptp.port = 32768;
    ptp.state = "established";
    // This flag decides whether the peer part is printed. The PDP entry leaves it unset, so its
    // line stops after the state.
    ptp.has_peer = true;
    ptp.peer_mac = mac_ending(0x22);
    ptp.peer_port = 9;
    d.sockets = {pdp, ptp};
    d.packets_in = 4;
    d.bytes_in = 40;
    d.packets_out = 5;
    d.bytes_out = 50;
    d.dropped = 1;
    d.timeouts = 2;
    EXPECT_EQ(halvard::adhoc::log_file_text(d, {}),
              "Glidewake Skelda Native ad hoc log\n\n"
              "server: host:27400 -> 10.0.0.1:27400\n"
              "state: online, failed attempts 3, reconnects 1, last error: closed\n"
              "me: 02:00:00:00:00:01 \"me?\" ULUS10000\n"
              "round trip: 0.25 ms\n"
              "group: ABC (joining)\n"
              "peer: 02:00:00:00:00:22 \"a?b\" in group 1500 ms, heard never\n"
              "peer: 02:00:00:00:00:23 \"c\" in group 10 ms, heard 7 ms ago\n"
              "socket 1: PDP port 32768 linking\n"
              "socket 2: PTP open port 32768 established peer 02:00:00:00:00:22 port 9\n"
              "traffic: in 4 packets / 40 bytes, out 5 packets / 50 bytes; dropped 1, timeouts 2\n\n");
    d.round_trip = 2.0;
    // joining still holds ABC here, but a group that has been entered takes precedence, so the
    // "(joining)" suffix disappears. The round trip of 2.0 prints as 2, without trailing zeros.
    d.group = "ABC";
    const std::string text = halvard::adhoc::log_file_text(d, {});
    EXPECT_NE(text.find("\nround trip: 2 ms\ngroup: ABC\n"), std::string::npos);
}

TEST(AdhocClientLog, FilesInOneSecondGetNumberedNames) {
    // The process id keeps parallel runs apart. The folder is two levels below the temporary
    // directory and neither level exists at first, so write_log_file() has to create both.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("skelda-adhoc-log-" + std::to_string(getpid())) / "logs";
    std::filesystem::remove_all(folder.parent_path());
    // Two files in the same second; retried once when the second changes in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Files left from the previous attempt would affect the numbering, so each attempt starts
        // with no folder.
        std::filesystem::remove_all(folder);
        const auto first = halvard::adhoc::write_log_file(folder, Diagnostics{}, {});
        const auto second = halvard::adhoc::write_log_file(folder, Diagnostics{}, {});
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        const std::string a = first.filename().string();
        const std::string b = second.filename().string();
        ASSERT_EQ(a.size(), std::string("adhoc-20260101-000000.log").size());
        EXPECT_EQ(a.rfind("adhoc-", 0), 0u);
        // The first 21 characters are "adhoc-" (6), the date (8), a dash and the time (6). If they
        // differ, the two files fell in different seconds and the pair says nothing about
        // numbering.
        if (b.substr(0, 21) != a.substr(0, 21)) continue;
        EXPECT_EQ(b, a.substr(0, 21) + "-2.log");
        break;
    }
    // A folder that cannot be made gives an empty path.
    const std::filesystem::path blocker = folder.parent_path() / "file";
    // A regular file stands where the parent folder should be, so creating the folder below it
    // fails. The temporary stream closes at the end of this statement.
    std::ofstream(blocker) << "x";
    EXPECT_TRUE(halvard::adhoc::write_log_file(blocker / "logs", Diagnostics{}, {}).empty());
    std::filesystem::remove_all(folder.parent_path());
}

TEST(AdhocClientLog, AFreshClientHasAnEmptySnapshot) {
    halvard::adhoc::Client client;
    const Diagnostics d = client.diagnostics();
    EXPECT_FALSE(d.running);
    EXPECT_EQ(d.state, 0u);
    EXPECT_TRUE(d.peers.empty());
    EXPECT_TRUE(d.sockets.empty());
    // An empty server text leaves the client offline in state 0. The join and the scan then fail
    // immediately, each with an error event of its own, so the game is not left waiting.
    client.start(Identity{"", "me", kOwn, kProduct});
    EXPECT_EQ(client.server_state(), 0);
    client.join("ABC");
    client.scan();
    EXPECT_EQ(client.take_events(), (std::vector<ClientEvent>{ClientEvent::error, ClientEvent::error}));
    EXPECT_TRUE(ring_has("[adhoc] no ad hoc server is configured; ad hoc play is offline"));
    client.shutdown();
}

TEST(AdhocClientCore, LookupsPutIPv4First) {
    ClientCore core;
    core.start(Identity{"x", "me", kOwn, kProduct}, t0());
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    using halvard::adhoc::net::Address;
    // IPv6 is put first on purpose, so that the order checked below can only come from the core's
    // sorting.
    std::vector<Address> found{Address::from(reinterpret_cast<sockaddr*>(&v6), sizeof v6),
                               Address::from(reinterpret_cast<sockaddr*>(&v4), sizeof v4)};
    core.resolving = true;
    // An answer with an older generation belongs to a lookup started before the current one and
    // must be ignored, otherwise a late reply could supply addresses for the wrong server.
    core.store_lookup(core.generation - 1, "x", found, t0());
    EXPECT_TRUE(core.addresses.empty());
    core.store_lookup(core.generation, "x", found, t0());
    ASSERT_EQ(core.addresses.size(), 2u);
    EXPECT_EQ(core.addresses[0].family(), AF_INET);
    EXPECT_EQ(core.addresses[1].family(), AF_INET6);
    core.addresses.clear();
    // A lookup that finds nothing counts as a failed attempt, just like a connect that fails.
    core.store_lookup(core.generation, "x", {}, t0());
    EXPECT_EQ(core.failures, 1u);
    EXPECT_TRUE(ring_has("[adhoc] cannot resolve the ad hoc server x"));
}

}  // namespace

namespace {

TEST(AdhocClientCore, OversizedStreamBlocksEndTheStream) {
    // The larger value guards the arithmetic: 4 + 0xFFFFFFFF wraps to 3 in 32 bits, so a careless
    // check would take the block for complete.
    for (uint32_t length : {102401u, 0xFFFFFFFFu}) {
        Core c;
        c.join_group();
        const int32_t handle = c.core.ptp_open(0, mac_ending(0x22), 7, 8192, 0, 0);
        halvard::adhoc::PtpLink& link = c.core.ptp_links[handle];
        c.link_up(link.link);
        link.link.input = wire::stream_notice(mac_ending(0x22), 7) + wire::stream_block("ok") + u32_bytes(length) + "zz";
        c.core.read_ptp_input(handle, link, t0());
        // The block before the bad length stays readable. Reading only marks the link as failed;
        // the stream reaches state 5 in the turn that follows.
        EXPECT_EQ(link.received, "ok") << length;
        EXPECT_TRUE(link.link.failed);
        EXPECT_TRUE(link.link.input.empty());
        c.core.ptp_turn(t0());
        EXPECT_EQ(link.state, 5) << length;
    }
    EXPECT_TRUE(ring_has("[adhoc] the relay sent an oversized stream block; closing the stream"));
}

}  // namespace
