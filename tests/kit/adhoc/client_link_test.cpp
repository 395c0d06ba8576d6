// The ad hoc client with its network thread: against a scripted server on
// loopback that the test drives byte by byte, on a clock the test moves, and
// against the kit's own server for real group play.

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adhoc_test_support.h"
#include "kit/adhoc/client.h"
#include "kit/adhoc/net_connection.h"

namespace {

using namespace adhoc_test;
using halvard::adhoc::Client;
using halvard::adhoc::ClientEvent;
using halvard::adhoc::Identity;

const Mac kMac1 = mac_ending(0x11);
const Mac kMac2 = mac_ending(0x12);

// Grows through the whole run, so each marker is unique. ring_count() rebuilds the newest marker
// from it, which means a test has to call mark_ring() before it counts.
int marker_count = 0;

// Writes a marker line into the ring and gives its text.
std::string mark_ring() {
    
    const std::string marker = "test marker " + std::to_string(++marker_count);
    Client::log(marker, false);
    return marker;
}

// The lines with `text` written after the marker (the ring may already be full).
std::vector<std::string> lines_since(const std::string& marker, const std::string& text) {
    std::vector<std::string> out;
    const std::vector<std::string> lines = Client::recent_lines();
    // If the marker has already been pushed out of the ring, this stays 0 and every remaining line
    // is searched.
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the end of the line is compared, because the ring puts a prefix before the text. It
        // also keeps "test marker 1" from matching a line that ends in "test marker 12". The last
        // match wins.
        if (lines[i].size() >= marker.size() && lines[i].compare(lines[i].size() - marker.size(), marker.size(), marker) == 0) from = i + 1;
    }
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::size_t at = lines[i].find(text);
        // The part before the match is cut off, so callers can compare whole lines without knowing
        // the time stamp.
        if (at != std::string::npos) out.push_back(lines[i].substr(at));
    }
    return out;
}

// Lines with `text` since the test's marker.
std::size_t ring_count(const std::string& text) {
    return lines_since("test marker " + std::to_string(marker_count), text).size();
}

// Polls in real time, even for clients that run on a manual clock. The predicate runs repeatedly,
// so one with side effects must tolerate calls that do not succeed yet.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits, bounded, for the client's thread to finish `count` more turns.
bool wait_turns(const Client& client, uint64_t count = 3) {
    // The turn in progress may have read the clock before the test moved it. Waiting for several
    // more turns makes sure that at least one ran entirely after the change.
    const uint64_t target = client.turns() + count;
    return eventually([&] { return client.turns() >= target; });
}

// One accepted connection of the scripted server.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close_now(); }
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // to the new object.
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    bool valid() const { return fd_ >= 0; }
    // Resetting the descriptor makes a second call harmless, so the destructor may follow an
    // explicit close. Letting a Peer go out of scope is how tests make the server drop a
    // connection.
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Exactly `count` bytes, or what came before the wait ran out.
    std::string read(std::size_t count, std::chrono::milliseconds limit = 3000ms) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The result is short on a timeout, an error or a closed connection, so callers compare
        // size or content. Reading one byte with a short limit and expecting nothing is how tests
        // prove that the client is silent.
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            // Never asks for more than is still missing, so the bytes of the next message stay in
            // the socket for the next read.
            const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 that the test answers by hand. Made not listening, its
// port is held but refuses connections until listen_now().
class ScriptedServer {
public:
    // No port is set in the address, so the kernel picks a free one and getsockname() reads it
    // back. Binding without listening reserves that port while connects to it are refused.
    explicit ScriptedServer(int backlog = 8, bool listening = true) : backlog_(backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (listening) listen_now();
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedServer() { ::close(fd_); }
    void listen_now() { EXPECT_EQ(listen(fd_, backlog_), 0); }
    uint16_t port() const { return port_; }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
    Peer accept_one(std::chrono::milliseconds limit = 3000ms) {
        // The wait is bounded, so a client that never connects yields an invalid Peer instead of
        // hanging the test.
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return Peer(-1);
        return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    int backlog_ = 8;
    uint16_t port_ = 0;
};

Identity identity(const std::string& server, const Mac& mac = kMac1, const std::string& name = "me") {
    return Identity{server, name, mac, kProduct};
}

// The clock must be declared before the client, whose time function reads it. Members are
// destroyed in reverse order, so the clock outlives the client.
struct ClockedClient {
    ManualClock clock;
    Client client{[this] { return clock.now(); }};
    // Returns only after the network thread has finished turns with the new time, so a check that
    // something has not happened is meaningful directly afterwards.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        EXPECT_TRUE(wait_turns(client));
    }
};

TEST(AdhocClientLink, LoginCarriesJoinAndScanAndPingFollowsOnlyAfterIt) {
    mark_ring();
    // The server refuses the first attempt, so the join and the scan are surely asked for
    // while the client is still connecting, however slow its thread; the retry then logs in.
    ScriptedServer server(8, false);
    ClockedClient c;
    c.client.start(identity(server.text()));
    ASSERT_TRUE(eventually([&] { return ring_count("reconnecting in 500 ms") == 1; }));
    c.client.join("ABC");
    c.client.scan();
    EXPECT_EQ(c.client.server_state(), 1);
    server.listen_now();
    // The wait announced after the refused first attempt is over at this point, so the client
    // connects again, now to a listening socket.
    c.advance(500ms);
    Peer peer = server.accept_one();
    ASSERT_TRUE(peer.valid());
    const std::string expected = wire::login(kMac1, "me", kProduct) + wire::join_group("ABC") + wire::scan();
    // The join and the scan asked for while offline follow the login in this fixed order, without
    // being requested again.
    EXPECT_EQ(peer.read(expected.size()), expected);
    EXPECT_TRUE(eventually([&] { return c.client.server_state() == 2; }));
    EXPECT_EQ(peer.read(1, 100ms), "");
    // The first PING is due 2 s after the login. At 1999 ms there must be silence, and the next
    // millisecond brings exactly one byte.
    c.advance(1999ms);
    EXPECT_EQ(peer.read(1, 100ms), "");
    c.advance(1ms);
    EXPECT_EQ(peer.read(1), wire::ping());
    c.advance(2s);
    EXPECT_EQ(peer.read(1), wire::ping());

    // Scan and join answered.
    peer.send(wire::group_found("G1", mac_ending(0x70)) + wire::scan_done() + wire::peer_joined("bob", kMac2, 4) +
              wire::group_bssid(mac_ending(0x70)));
    EXPECT_TRUE(eventually([&] { return c.client.in_group(); }));
    // The events follow the order of the server's messages: SCAN_DONE came before the BSSID,
    // although the game asked for the join first.
    EXPECT_EQ(c.client.take_events(), (std::vector<ClientEvent>{ClientEvent::scan_complete, ClientEvent::connected}));
    EXPECT_EQ(c.client.scan_results().size(), 1u);
    ASSERT_EQ(c.client.peers().size(), 1u);
    EXPECT_EQ(c.client.peers()[0].name, "bob");

    // A protocol fault after a good message: the message is applied, then the link ends.
    peer.send(wire::peer_left(4) + bytes({9}));
    EXPECT_TRUE(eventually([&] { return ring_count("lost the server connection: protocol error") == 1; }));
    EXPECT_TRUE(c.client.peers().empty());
    c.client.stop();
    // Neither the lost connection nor stop() leaves an event for the game to find.
    EXPECT_TRUE(c.client.take_events().empty());
}

TEST(AdhocClientLink, AJoinNobodyAnswersTimesOut) {
    mark_ring();
    ScriptedServer server;
    ClockedClient c;
    c.client.start(identity(server.text()));
    Peer peer = server.accept_one();
    ASSERT_TRUE(peer.valid());
    // The login is read by itself first, so that the join below is made while online and arrives
    // as a separate message.
    EXPECT_EQ(peer.read(wire::kLoginSize).size(), wire::kLoginSize);
    EXPECT_TRUE(eventually([&] { return c.client.server_state() == 2; }));
    c.client.join("ABC");
    EXPECT_EQ(peer.read(wire::kJoinGroupSize), wire::join_group("ABC"));
    // Exactly 15 s after the join the request is still alive. One nanosecond more ends it with an
    // error event.
    c.advance(15s);
    EXPECT_TRUE(c.client.take_events().empty());
    c.advance(1ns);
    EXPECT_TRUE(eventually([&] { return ring_count("could not join group ABC: the server did not answer") == 1; }));
    EXPECT_EQ(c.client.take_events(), std::vector<ClientEvent>{ClientEvent::error});
    // PINGs may come between; the LEAVE_GROUP is among the next bytes.
    const std::string after = peer.read(8, 300ms);
    // Only the presence of the opcode is checked, since its position depends on how many PINGs
    // went out while the clock jumped.
    EXPECT_NE(after.find(static_cast<char>(wire::kLeaveGroup)), std::string::npos);
}

TEST(AdhocClientLink, AnUnreachableServerIsRetriedWithGrowingWaits) {
    uint16_t port = 0;
    {
        // The kernel picks the port and the end of this block frees it, so connects to it are
        // refused immediately and each attempt fails without waiting.
        ScriptedServer closed;  // a port nobody listens on once it is closed
        port = closed.port();
    }
    const std::string from = mark_ring();
    ClockedClient c;
    const std::string text = "127.0.0.1:" + std::to_string(port);
    c.client.start(identity(text));
    std::vector<std::string> expected;
    const int64_t waits[] = {500, 1000, 2000, 4000, 8000};
    for (int attempt = 1; attempt <= 20; ++attempt) {
        // The wait doubles from 500 ms and stays at 8000 ms from the fifth attempt on. Twenty
        // attempts thus cover 135.5 s of manual time, while the test itself takes far less.
        const int64_t wait = waits[std::min(attempt - 1, 4)];
        ASSERT_TRUE(eventually([&] { return lines_since(from, "reconnecting in ").size() == expected.size() + 1; }))
            << attempt;
        expected.push_back("reconnecting in " + std::to_string(wait) + " ms");
        // Nothing before the wait is over.
        c.advance(std::chrono::milliseconds(wait - 1));
        EXPECT_EQ(lines_since(from, "reconnecting in ").size(), expected.size()) << attempt;
        // Moves the clock without waiting for turns, because the top of the loop already waits for
        // the line that the next failure writes.
        c.clock.advance(1ms);
    }
    EXPECT_EQ(lines_since(from, "reconnecting in "), expected);
    const std::string reach = "cannot reach the ad hoc server " + text + " (attempt ";
    // All twenty attempts failed but only the 1st, 10th and 20th are logged, so a server that
    // stays away does not fill the ring.
    EXPECT_EQ(lines_since(from, reach),
              (std::vector<std::string>{reach + "1)", reach + "10)", reach + "20)"}));
    EXPECT_EQ(c.client.server_state(), 1);
    const auto snapshot = c.client.diagnostics();
    EXPECT_EQ(snapshot.state, 1u);
    EXPECT_TRUE(snapshot.server_address.empty());
    EXPECT_FALSE(snapshot.round_trip.has_value());
}

TEST(AdhocClientLink, AGroupSurvivesAShortLossAndNotALongOne) {
    mark_ring();
    ScriptedServer server;
    ClockedClient c;
    c.client.start(identity(server.text()));
    c.client.join("ABC");
    {
        Peer peer = server.accept_one();
        ASSERT_TRUE(peer.valid());
        EXPECT_EQ(peer.read(wire::kLoginSize + wire::kJoinGroupSize).size(), wire::kLoginSize + wire::kJoinGroupSize);
        peer.send(wire::group_bssid(mac_ending(0x70)));
        EXPECT_TRUE(eventually([&] { return c.client.in_group(); }));
        EXPECT_EQ(c.client.take_events(), std::vector<ClientEvent>{ClientEvent::connected});
    }
    EXPECT_TRUE(eventually([&] { return ring_count("lost the server connection: closed") == 1; }));
    // The connection is gone but the group is still reported. The game hears of a loss only if it
    // lasts longer than 10 s.
    EXPECT_TRUE(c.client.in_group());
    c.advance(500ms);
    {
        Peer peer = server.accept_one();
        ASSERT_TRUE(peer.valid());
        EXPECT_EQ(peer.read(wire::kLoginSize + wire::kJoinGroupSize).size(), wire::kLoginSize + wire::kJoinGroupSize);
        // With the 500 ms before the reconnect this makes 9.5 s since the loss, just inside the
        // limit. The BSSID reply then restores the group without an event.
        c.advance(9s);
        peer.send(wire::group_bssid(mac_ending(0x70)));
        EXPECT_TRUE(eventually([&] { return ring_count("rejoined group ABC after reconnecting") == 1; }));
        EXPECT_TRUE(c.client.take_events().empty());
    }
    EXPECT_TRUE(eventually([&] { return ring_count("lost the server connection: closed") == 2; }));
    // The listener stays open, so the kernel may still complete new connects, but nobody answers
    // the join. A connection alone does not save the group; only the BSSID would.
    c.advance(10s);
    EXPECT_TRUE(c.client.in_group());
    c.advance(1ms);
    EXPECT_TRUE(eventually([&] { return ring_count("the group is lost; reporting a disconnect to the game") == 1; }));
    EXPECT_EQ(c.client.take_events(), std::vector<ClientEvent>{ClientEvent::disconnected});
    EXPECT_FALSE(c.client.in_group());
}

TEST(AdhocClientLink, AConnectThatNeverCompletesIsAbandonedAfterEightSeconds) {
    mark_ring();
    ScriptedServer server(0);
    // Fill the listener's queue so that a further connect is never answered.
    std::vector<int> fillers;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port());
    // With a backlog of 0 these four connects occupy the queue. They are non-blocking because the
    // later ones would otherwise hang here themselves.
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    ClockedClient c;
    c.client.start(identity(server.text()));
    const std::string reach = "cannot reach the ad hoc server " + server.text() + " (attempt 1)";
    // The eight seconds run from the start of the connect. Waiting for many turns first ensures
    // that it has begun before the clock moves.
    EXPECT_TRUE(wait_turns(c.client, 50));
    c.advance(8s);
    EXPECT_EQ(ring_count(reach), 0u);
    // At exactly 8 s the attempt was still alive, so this nanosecond is what ends it.
    c.clock.advance(1ns);
    EXPECT_TRUE(eventually([&] { return ring_count(reach) == 1; }));
    for (int fd : fillers) ::close(fd);
}

TEST(AdhocClientLink, APeerThatTakesNothingForFifteenSecondsLosesTheConnection) {
    mark_ring();
    ScriptedServer server;
    halvard::adhoc::net::Connection connection;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port());
    const auto address = halvard::adhoc::net::Address::from(reinterpret_cast<sockaddr*>(&to), sizeof to);
    const halvard::adhoc::ClientTime start{std::chrono::hours(1)};
    ASSERT_TRUE(halvard::adhoc::net::connect_nonblocking(connection, address, start));
    Peer peer = server.accept_one();
    ASSERT_TRUE(peer.valid());
    pollfd entry{connection.fd, POLLOUT, 0};
    ASSERT_EQ(poll(&entry, 1, 3000), 1);
    halvard::adhoc::net::complete_connect(connection, entry.revents, start);
    ASSERT_TRUE(connection.connected);
    // At 64 MiB this is more than the loopback socket buffers hold, so part of it remains queued
    // while the peer reads nothing.
    connection.output.assign(64 << 20, 'x');
    halvard::adhoc::net::flush_connection(connection, start);
    ASSERT_FALSE(connection.output.empty());
    // The first flush at start moved some bytes and so began the 15 s. This one moves none, and at
    // exactly 15 s the connection is still kept.
    halvard::adhoc::net::flush_connection(connection, start + 15s);
    EXPECT_FALSE(connection.failed);
    halvard::adhoc::net::flush_connection(connection, start + 15s + 1ns);
    EXPECT_TRUE(connection.failed);
    EXPECT_EQ(connection.fd, -1);
}

// Two clients through the kit's server.
TEST(AdhocClientLink, TwoClientsPlayThroughTheServer) {
    mark_ring();
    TestServer server;
    ASSERT_NE(server.port, 0);
    const std::string text = "127.0.0.1:" + std::to_string(server.port);
    Client one;
    Client two;
    one.start(identity(text, kMac1, "one"));
    two.start(identity(text, kMac2, "two"));
    one.join("GRP");
    two.join("GRP");
    // Being in the group is not enough: each side must also know the other as a peer, because
    // broadcasts go only to known peers.
    ASSERT_TRUE(eventually([&] { return one.in_group() && two.in_group() && one.peers().size() == 1 && two.peers().size() == 1; }));
    EXPECT_EQ(one.take_events(), std::vector<ClientEvent>{ClientEvent::connected});
    EXPECT_EQ(two.take_events(), std::vector<ClientEvent>{ClientEvent::connected});

    const int32_t a = one.pdp_open(5000, 8192);
    const int32_t b = two.pdp_open(5000, 8192);
    // A datagram sent before the relay link is up is dropped although the call reports success, so
    // both links must be up first.
    ASSERT_TRUE(eventually([&] { return one.diagnostics().links_up == 1 && two.diagnostics().links_up == 1; }));
    // Loopback has a round trip too.
    const halvard::adhoc::Diagnostics seen = one.diagnostics();
    EXPECT_EQ(seen.server_address, text);
    EXPECT_TRUE(seen.round_trip.has_value());
    EXPECT_EQ(seen.state, 2u);
    EXPECT_EQ(seen.group, std::optional<std::string>("GRP"));
    ASSERT_EQ(seen.sockets.size(), 1u);
    EXPECT_EQ(seen.sockets[0].state, "linked");
    ASSERT_TRUE(one.pdp_send(a, kMac2, 5000, "hello", 5));
    ASSERT_TRUE(eventually([&] { return two.pdp_peek(b).has_value(); }));
    const auto got = two.pdp_receive(b);
    EXPECT_EQ(got->data, "hello");
    EXPECT_EQ(got->mac, kMac1);
    ASSERT_TRUE(two.pdp_send(b, halvard::adhoc::kBroadcastMac, 5000, "all", 3));
    ASSERT_TRUE(eventually([&] { return one.pdp_peek(a).has_value(); }));
    EXPECT_EQ(one.pdp_receive(a)->data, "all");

    // A megabyte over a stream with 8 KiB buffers.
    const int32_t listener = two.ptp_listen(6000, 8192, 1);
    const int32_t stream = one.ptp_open(0, kMac2, 6000, 8192, 200000, 50);
    int32_t accepted = 0;
    // The request travels through the relay, so accept returns 0 until it has arrived. The
    // assignment keeps the handle of the call that succeeded.
    ASSERT_TRUE(eventually([&] { return (accepted = two.ptp_accept(listener)) > 0; }, 10000ms));
    ASSERT_TRUE(eventually([&] { return one.ptp_info(stream).state == 3; }, 10000ms));
    std::mt19937 random(3);
    std::string data(1 << 20, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    std::string received;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Sending and receiving alternate in one thread. The 8 KiB buffers take only part of the data
    // per call, so sending everything first would stall with nobody reading.
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        if (sent < data.size()) sent += one.ptp_send(stream, data.data() + sent, data.size() - sent);
        char buffer[8192];
        const uint64_t n = two.ptp_receive(accepted, buffer, sizeof buffer);
        received.append(buffer, n);
        if (n == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(received.size(), data.size());
    // Compared as a bool so that a mismatch does not print two strings of a megabyte each.
    EXPECT_TRUE(received == data);

    // The server goes away and comes back: the group is rejoined without an event and the
    // stream ends.
    server.server.stop();
    halvard::adhoc::ServerConfig config;
    // The same port is used again, because the clients keep retrying the address they were started
    // with.
    config.port = server.port;
    config.clock = [&server] { return server.clock.now(); };
    ASSERT_TRUE(eventually([&] { return one.ptp_info(stream).state == 5; }));
    ASSERT_TRUE(server.server.start(config));
    // Both clients log into the same ring, so two lines mean that both have rejoined.
    ASSERT_TRUE(eventually([&] { return ring_count("rejoined group GRP after reconnecting") == 2; }, 10000ms));
    EXPECT_TRUE(one.take_events().empty());
    EXPECT_TRUE(two.take_events().empty());
    // Rejoining restores the group but not the stream, so the game has to open a new one.
    EXPECT_EQ(one.ptp_info(stream).state, 5);
    EXPECT_TRUE(one.in_group());
    one.shutdown();
    two.shutdown();
}

}  // namespace
