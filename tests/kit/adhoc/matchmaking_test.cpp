// The server's matchmaking service over loopback: login, groups, scans, chat,
// time-outs by the test's clock, limits, and the faults a hostile player could
// use against the others.

#include <algorithm>
#include <memory>
#include <vector>

#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/net_address.h"
#include "kit/adhoc/server_core.h"

namespace adhoc_test {
namespace {

// Runs a real server per test and drives it over raw sockets, comparing the exact bytes each
// player receives, the published status and the log. A Player opens its socket when constructed
// and logs in later, so a test controls the order of connections and logins, and the expected ids
// 1, 2, 3 follow that order. Time limits move only when a test advances the server's clock, while
// the waits on sockets take real time. Tests settle the server between steps sent on different
// connections, because only bytes within one connection have a fixed order. Log checks search the
// text returned by a static call, so they are not tied to one server object.
bool ring_has(const std::string& text) {
    const auto lines = halvard::adhoc::Client::recent_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; });
}

// The text must not be longer than the width: the subtraction is unsigned, so a longer text would
// ask for a huge string and throw instead of being cut.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), '\0'); }

// The size is 1 opcode byte + 128 name bytes + 6 MAC bytes + 4 id bytes = 139, which is the number
// the tests pass to read.
std::string peer_joined_bytes(const std::string& name, const Mac& mac, uint32_t id) {
    return "\x02" + padded(name, 128) + std::string(mac.begin(), mac.end()) + u32_bytes(id);
}

// Constructing a Player only connects it. Tests that need a connection from another host pass a
// different loopback source address.
struct Player {
    RawClient link;
    Mac mac;
    std::string name;

    Player(TestServer& server, uint8_t last, std::string player_name, const std::string& source = "127.0.0.1")
        : link(server.port, source), mac(mac_ending(last)), name(std::move(player_name)) {}
    // Settling before returning gives successive logins a definite order, which the tests that
    // expect particular ids and status positions depend on.
    void login(TestServer& server, const char* product = kProduct) {
        EXPECT_TRUE(link.send(wire::login(mac, name, product)));
        server.settle();
    }
};

// The result points into the status passed in, so the caller must keep that status in a variable
// for as long as it uses the pointer. Null means no player has exactly this name.
const halvard::adhoc::ServerPlayer* find_player(const halvard::adhoc::ServerStatus& status, const std::string& name) {
    for (const auto& player : status.players) {
        if (player.name == name) return &player;
    }
    return nullptr;
}

// Status is republished every 250 ms of the server's clock.
halvard::adhoc::ServerStatus fresh_status(TestServer& server) {
    // 300 ms is more than one 250 ms period, so the status returned is newer than whatever the
    // test did just before. It also uses up 300 ms of the time-out limits.
    server.advance(300ms);
    return server.server.status();
}

TEST(AdhocMatchmaking, TwoPlayersJoinAGroupByteForByte) {
    TestServer server;
    Player a(server, 0x0a, "alice");
    a.login(server);
    Player b(server, 0x0b, "bob");
    b.login(server);
    ASSERT_TRUE(a.link.send(wire::join_group("TESTGRP1")));
    // A successful join is answered by opcode 6 and the 6-byte MAC of the group's first joiner,
    // here alice herself.
    EXPECT_EQ(a.link.read(7), bytes({6, 2, 0, 0, 0, 0, 0x0a}));
    ASSERT_TRUE(b.link.send(wire::join_group("TESTGRP1")));
    const std::string to_a = a.link.read(139);
    // The bytes are written out here instead of coming from peer_joined_bytes, which pins the MAC
    // before the id and the id 2 as little-endian 2, 0, 0, 0.
    EXPECT_EQ(to_a, "\x02" + padded("bob", 128) + bytes({2, 0, 0, 0, 0, 0x0b, 2, 0, 0, 0}));
    // The newcomer hears about the existing member first and gets the 7-byte join answer last,
    // still with alice's MAC.
    EXPECT_EQ(b.link.read(139), peer_joined_bytes("alice", a.mac, 1));
    EXPECT_EQ(b.link.read(7), bytes({6, 2, 0, 0, 0, 0, 0x0a}));

    const auto status = fresh_status(server);
    ASSERT_EQ(status.players.size(), 2u);
    EXPECT_EQ(status.players[0].name, "alice");
    EXPECT_EQ(status.players[0].address, "127.0.0.1");
    EXPECT_EQ(status.players[0].product, kProduct);
    EXPECT_EQ(status.players[0].group, std::optional<std::string>("TESTGRP1"));
    EXPECT_EQ(status.groups, 1);
    EXPECT_EQ(status.connections, 2);
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(ring_has("[adhoc-server] alice (02:00:00:00:00:0a, ULUS10000) logged in from 127.0.0.1"));
    EXPECT_TRUE(ring_has("[adhoc-server] bob joined group TESTGRP1"));
}

// One row of the login table: what is sent, and whether the connection should survive it.
struct LoginCase {
    const char* label;
    std::string first;  // sent before the login, may be empty
    Mac mac;
    std::string product;
    bool accepted;
};

TEST(AdhocMatchmaking, LoginChecks) {
    // The two zero-MAC rows differ only in the first byte and both are refused, while a last byte
    // of 1 behind a zero first byte is accepted. So the zero check covers the other five bytes
    // only.
    const LoginCase cases[] = {
        {"join before login", wire::join_group("G"), mac_ending(1), kProduct, false},
        {"chat before login", wire::chat("hi"), mac_ending(1), kProduct, false},
        {"ping then login", wire::ping(), mac_ending(1), kProduct, true},
        {"opcode 5", bytes({5}), mac_ending(1), kProduct, false},
        {"opcode 200", bytes({200}), mac_ending(1), kProduct, false},
        {"eight characters", "", mac_ending(1), "ULUS1000", false},
        {"lower case", "", mac_ending(1), "ulus10000", false},
        {"zero mac", "", Mac{0, 0, 0, 0, 0, 0}, kProduct, false},
        {"local zero mac", "", Mac{2, 0, 0, 0, 0, 0}, kProduct, false},
        {"first byte not examined", "", Mac{0, 0, 0, 0, 0, 1}, kProduct, true},
    };
    TestServer server;
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.label);
        RawClient client(server.port);
        ASSERT_TRUE(client.connected());
        // The results of both sends are ignored, because the server may already have closed the
        // connection over the first message when the login goes out.
        if (!c.first.empty()) client.send(c.first);
        client.send(wire::login(c.mac, "x", c.product));
        if (c.accepted) {
            // A good login gets no answer, so the test looks for silence and then asks for a scan.
            // No group exists, so the scan answer is just the end marker, 5.
            EXPECT_TRUE(client.quiet_for(150ms));
            client.send(wire::scan());
            EXPECT_EQ(client.read(1), bytes({5}));
        } else {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
    EXPECT_TRUE(ring_has("unexpected opcode 200"));
    EXPECT_TRUE(ring_has("refused a login from 127.0.0.1: bad address or product code"));
}

TEST(AdhocMatchmaking, ASecondLoginOnOneConnectionIsIgnored) {
    TestServer server;
    Player a(server, 0x0a, "alice");
    a.login(server);
    // The second login carries a different MAC and name, so had it been taken, the status would
    // show carol or two players.
    a.link.send(wire::login(mac_ending(0x0c), "carol", kProduct));
    server.settle();
    const auto status = fresh_status(server);
    ASSERT_EQ(status.players.size(), 1u);
    EXPECT_EQ(status.players[0].name, "alice");
}

TEST(AdhocMatchmaking, TimeOutsRunOnTheServerClock) {
    TestServer server;
    // Connected but never logged in, so the shorter 5 s limit applies to it. The settle inside
    // quiet.login comes before the clock first moves.
    RawClient silent(server.port);
    Player quiet(server, 0x0a, "quiet");
    quiet.login(server);
    server.advance(5s);  // exactly 5 s: still open
    EXPECT_TRUE(silent.quiet_for(50ms));
    server.advance(1ms);
    EXPECT_TRUE(silent.closed_by_server());
    // 5 s + 1 ms have already passed, so this step of 24.999 s lands on exactly 30 s. Both limits
    // are exclusive: the connection stays open at the limit and closes 1 ms later.
    server.advance(30s - 5s - 1ms);  // exactly 30 s since the login's bytes
    EXPECT_TRUE(quiet.link.quiet_for(50ms));
    server.advance(1ms);
    EXPECT_TRUE(quiet.link.closed_by_server());
    EXPECT_TRUE(ring_has("[adhoc-server] quiet timed out"));
}

TEST(AdhocMatchmaking, APingKeepsAPlayerAlive) {
    TestServer server;
    Player a(server, 0x0a, "alice");
    a.login(server);
    // Three steps of 20 s make 60 s, twice the 30 s limit, though no gap between messages exceeds
    // 20 s. Without the settle, a ping could still be unhandled when the clock moves again, making
    // the gap 40 s.
    for (int i = 0; i < 3; ++i) {
        server.advance(20s);
        a.link.send(wire::ping());
        server.settle();
    }
    EXPECT_TRUE(a.link.quiet_for(50ms));
}

TEST(AdhocMatchmaking, MembersAreToldInConnectionOrder) {
    TestServer server;
    // The declarators are initialised left to right, so the connections open as x, y, z, the same
    // order as the logins below.
    Player x(server, 1, "x"), y(server, 2, "y"), z(server, 3, "z");
    for (Player* p : {&x, &y, &z}) p->login(server);
    x.link.send(wire::join_group("A"));
    EXPECT_EQ(x.link.read(7), bytes({6, 2, 0, 0, 0, 0, 1}));  // the first member: only its own MAC
    y.link.send(wire::join_group("A"));
    EXPECT_EQ(x.link.read(139), peer_joined_bytes("y", y.mac, 2));
    // 139 + 7 = 146 bytes: one record for x, then the join answer. With two members already
    // present, z gets 139 * 2 + 7 = 285 bytes.
    EXPECT_EQ(y.link.read(139 + 7), peer_joined_bytes("x", x.mac, 1) + bytes({6, 2, 0, 0, 0, 0, 1}));
    z.link.send(wire::join_group("A"));
    EXPECT_EQ(x.link.read(139), peer_joined_bytes("z", z.mac, 3));
    EXPECT_EQ(y.link.read(139), peer_joined_bytes("z", z.mac, 3));
    EXPECT_EQ(z.link.read(139 * 2 + 7),
              peer_joined_bytes("x", x.mac, 1) + peer_joined_bytes("y", y.mac, 2) + bytes({6, 2, 0, 0, 0, 0, 1}));

    // Joining the group it is in: leave and join again.
    z.link.send(wire::join_group("A"));
    // The other members see a 5-byte departure (opcode 3 and the id) followed by a new arrival.
    // The id is still 3, so it belongs to the connection and not to the membership.
    EXPECT_EQ(x.link.read(5 + 139), bytes({3, 3, 0, 0, 0}) + peer_joined_bytes("z", z.mac, 3));
    EXPECT_EQ(y.link.read(5 + 139), bytes({3, 3, 0, 0, 0}) + peer_joined_bytes("z", z.mac, 3));
    EXPECT_EQ(z.link.read(139 * 2 + 7),
              peer_joined_bytes("x", x.mac, 1) + peer_joined_bytes("y", y.mac, 2) + bytes({6, 2, 0, 0, 0, 0, 1}));

    // Leaving: one PEER_LEFT each; the group stays while it has members.
    x.link.send(wire::leave_group());
    EXPECT_EQ(y.link.read(5), bytes({3, 1, 0, 0, 0}));
    EXPECT_EQ(z.link.read(5), bytes({3, 1, 0, 0, 0}));
    x.link.send(wire::scan());
    // A scan entry is opcode 4, an 8-byte name and a 6-byte MAC, 15 bytes, and the closing 5 makes
    // 16. The MAC is still that of x, although x has left: the group keeps its first joiner's MAC
    // while it exists.
    EXPECT_EQ(x.link.read(16), bytes({4, 'A', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 5}));
    y.link.send(wire::leave_group());
    z.link.send(wire::leave_group());
    // The two leaves travel on other connections than the scan, so they must be handled before x
    // asks.
    server.settle();
    x.link.send(wire::scan());
    EXPECT_EQ(x.link.read(1), bytes({5}));
    EXPECT_TRUE(x.link.quiet_for(50ms));

    // Created anew: the new first joiner's MAC.
    y.link.send(wire::join_group("A"));
    // The group vanished with its last member, so y now counts as first joiner and its own MAC,
    // ending in 2, comes back.
    EXPECT_EQ(y.link.read(7), bytes({6, 2, 0, 0, 0, 0, 2}));
}

TEST(AdhocMatchmaking, ScansListTheCallersProductInNameOrder) {
    TestServer server;
    Player a(server, 1, "a"), b(server, 2, "b"), other(server, 3, "other");
    a.login(server);
    b.login(server);
    other.login(server, "ULES99999");
    other.link.send(wire::join_group("C"));
    // Waiting for the join answer makes sure the group exists before another connection scans for
    // it.
    EXPECT_EQ(other.link.read(7).size(), 7u);
    b.link.send(wire::join_group("B"));
    EXPECT_EQ(b.link.read(7).size(), 7u);
    a.link.send(wire::scan());
    // Group C belongs to a player with another product code, so only B is listed, although the
    // caller is in no group itself.
    EXPECT_EQ(a.link.read(16), bytes({4, 'B', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 5}));
    a.link.send(wire::join_group("A"));
    EXPECT_EQ(a.link.read(7).size(), 7u);
    a.link.send(wire::scan());
    // 15 + 15 + 1 = 31 bytes. A was created after B but comes first, so the order follows the
    // names and not the creation, and the caller's own group is included.
    EXPECT_EQ(a.link.read(31), bytes({4, 'A', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}) +
                                   bytes({4, 'B', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2}) + bytes({5}));
    EXPECT_TRUE(a.link.quiet_for(50ms));
}

TEST(AdhocMatchmaking, ChatReachesTheOtherMembersCutTo63Bytes) {
    TestServer server;
    Player a(server, 1, "alice"), b(server, 2, "bob"), c(server, 3, "carol");
    for (Player* p : {&a, &b, &c}) p->login(server);
    // Sent while alice is in no group: it reaches nobody, and her connection stays usable for the
    // join that follows.
    a.link.send(wire::chat("nobody hears this"));
    a.link.send(wire::join_group("G"));
    b.link.send(wire::join_group("G"));
    server.settle();
    // The join traffic is thrown away so that the reads below start at the chat.
    a.link.drain();
    b.link.drain();
    // One byte more than is passed on. The 64-byte text field arrives as 63 characters and a zero,
    // and the whole message is 1 + 64 + 128 = 193 bytes.
    const std::string text(64, 'c');
    a.link.send(wire::chat(text));
    EXPECT_EQ(b.link.read(193), "\x07" + padded(std::string(63, 'c'), 64) + padded("alice", 128));
    // The sender gets no echo, and carol, who is logged in but in no group, gets nothing.
    EXPECT_TRUE(a.link.quiet_for(50ms));
    EXPECT_TRUE(c.link.quiet_for(50ms));
}

TEST(AdhocMatchmaking, MessagesSplitByteByByteOrPackedTogether) {
    TestServer server;
    RawClient a(server.port);
    const std::string login = wire::login(mac_ending(1), "split", kProduct);
    // The pause after each byte makes it likely that the server receives the login in many small
    // pieces and has to keep the partial message between reads.
    for (char byte : login) {
        a.send(std::string(1, byte));
        std::this_thread::sleep_for(1ms);
    }
    // Four messages in one send must be handled in order, so the scan already lists the group just
    // joined. The pings get no answer, leaving 7 + 15 + 1 = 23 bytes.
    a.send(wire::ping() + wire::join_group("G") + wire::scan() + wire::ping());
    EXPECT_EQ(a.read(7 + 15 + 1), bytes({6, 2, 0, 0, 0, 0, 1}) + bytes({4, 'G', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}) +
                                      bytes({5}));
}

TEST(AdhocMatchmaking, ANewLoginFromTheSameAddressReplacesTheOldOne) {
    TestServer server;
    Player a(server, 0x0a, "alice"), b(server, 0x0b, "bob");
    a.login(server);
    b.login(server);
    a.link.send(wire::join_group("G"));
    b.link.send(wire::join_group("G"));
    server.settle();
    b.link.drain();
    // Same MAC and same source address as alice, so the newer login wins. The group sees id 1
    // leave, and the new connection does not inherit the membership.
    Player again(server, 0x0a, "alice2");
    again.login(server);
    EXPECT_TRUE(a.link.closed_by_server());
    EXPECT_EQ(b.link.read(5), bytes({3, 1, 0, 0, 0}));
    EXPECT_TRUE(ring_has("[adhoc-server] alice logged in again; closing the older connection"));
    const auto status = fresh_status(server);
    ASSERT_NE(find_player(status, "alice2"), nullptr);
    EXPECT_EQ(find_player(status, "alice"), nullptr);
}

TEST(AdhocMatchmaking, AnotherAddressCannotTakeAPlayersMac) {
    TestServer server;
    Player a(server, 0x0a, "alice"), b(server, 0x0b, "bob");
    a.login(server);
    b.login(server);
    a.link.send(wire::join_group("G"));
    b.link.send(wire::join_group("G"));
    server.settle();
    a.link.drain();
    b.link.drain();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Player thief(server, 0x0a, "thief", "127.0.0.2");
        ASSERT_TRUE(thief.link.connected());
        thief.link.send(wire::login(thief.mac, thief.name, kProduct));
        EXPECT_TRUE(thief.link.closed_by_server());
    }
    EXPECT_TRUE(ring_has("[adhoc-server] refused a login from 127.0.0.2: 02:00:00:00:00:0a is in use from another address"));
    // Silence on both links shows that the refused logins caused no departure or arrival messages
    // in the group.
    EXPECT_TRUE(a.link.quiet_for(100ms));
    EXPECT_TRUE(b.link.quiet_for(10ms));
    const auto status = fresh_status(server);
    const auto* alice = find_player(status, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->group, std::optional<std::string>("G"));
    a.link.send(wire::chat("still here"));
    // Only the first 11 bytes are compared: the opcode and the 10 characters of the text, without
    // the padding and the sender's name.
    EXPECT_EQ(b.link.read(193).substr(0, 11), "\x07still here");
}

TEST(AdhocMatchmaking, OneAddressCannotTakeEverySlot) {
    TestServer server;
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_unique<RawClient>(server.port, "127.0.0.3"));
        // Settling after each connection lets the eight be counted before the ninth arrives.
        server.settle();
    }
    RawClient ninth(server.port, "127.0.0.3");
    EXPECT_TRUE(ninth.closed_by_server());
    for (auto& client : flood) EXPECT_TRUE(client->quiet_for(5ms));
    // The same host as IPv6 loopback is another address; another IPv4 source gets in too.
    RawClient other(server.port, "127.0.0.4");
    other.send(wire::login(mac_ending(4), "other", kProduct));
    other.send(wire::scan());
    EXPECT_EQ(other.read(1), bytes({5}));
}

TEST(AdhocMatchmaking, The257thConnectionIsClosedAtOnce) {
    TestServer server;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 256; ++i) {
        const std::string source = "127.0.1." + std::to_string(1 + i / 8);
        clients.push_back(std::make_unique<RawClient>(server.port, source));
        ASSERT_TRUE(clients.back()->connected());
        if (i % 32 == 31) server.settle();
    }
    server.settle();
    EXPECT_EQ(fresh_status(server).connections, 256);
    // A source address not used before, so only the total can be the reason for closing it.
    RawClient extra(server.port, "127.0.2.1");
    EXPECT_TRUE(extra.closed_by_server());
    EXPECT_TRUE(clients.front()->quiet_for(5ms));
}

TEST(AdhocMatchmaking, APlayerThatStopsReadingIsDisconnected) {
    TestServer server;
    // The sleeper connects second and gets id 2 although its MAC ends in 3. The loop below looks
    // for the departure of that id.
    Player reader(server, 1, "reader"), sleeper(server, 3, "sleeper");
    std::vector<std::unique_ptr<Player>> talkers;
    // Eight from each of three addresses (the per-address cap).
    for (uint8_t k = 0; k < 24; ++k) {
        talkers.push_back(std::make_unique<Player>(server, 4 + k, "talker" + std::to_string(k),
                                                   "127.0.0." + std::to_string(2 + k / 8)));
    }
    for (Player* p : {&reader, &sleeper}) p->login(server);
    for (auto& t : talkers) t->login(server);
    // A small receive buffer makes the unread chat back up to the server sooner.
    int small = 4096;
    setsockopt(sleeper.link.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sleeper.link.send(wire::join_group("G"));
    reader.link.send(wire::join_group("G"));
    for (auto& t : talkers) t->link.send(wire::join_group("G"));
    server.settle();
    // Chat is bounded per sender and second: each talker sends its allowance every second of
    // the server's clock, 193 bytes a chat to a sleeper whose buffers hold far less than 512 KiB.
    std::string allowance;
    for (int i = 0; i < halvard::adhoc::kChatsPerSecond; ++i) allowance += wire::chat("chatter");
    bool left = false;
    int chats = 0;
    std::string pending;
    for (int round = 0; round < 300 && !left; ++round) {
        // The pings from talkers, reader and sleeper keep the 30 s time-out from ending any of
        // them, so the sleeper's departure has to come from its unread data.
        for (auto& t : talkers) ASSERT_TRUE(t->link.send(allowance + wire::ping()));
        reader.link.send(wire::ping());
        sleeper.link.send(wire::ping());
        server.advance(1s);
        // The talkers receive each other's chat too and must be drained, or they would back up
        // just like the sleeper.
        for (auto& t : talkers) t->link.drain(1ms);
        pending += reader.link.drain(5ms);
        for (;;) {
            if (pending.empty()) break;
            const std::size_t size = wire::server_message_size(static_cast<uint8_t>(pending[0]));
            // Needed for the loop to end: a size of 0 would erase nothing and repeat forever.
            ASSERT_NE(size, 0u);
            // An incomplete message stays in pending and is finished by the bytes of a later
            // round.
            if (pending.size() < size) break;
            if (pending[0] == wire::kPeerChat) ++chats;
            if (pending.substr(0, size) == bytes({3, 2, 0, 0, 0})) left = true;
            pending.erase(0, size);
        }
    }
    EXPECT_TRUE(left);
    // 512 KiB is 524288 bytes, or about 2716 chats of 193 bytes. Hearing more than 2700 before the
    // departure shows that the server held back roughly that much before giving up on the sleeper.
    EXPECT_GT(chats, 2700);
    EXPECT_TRUE(ring_has("[adhoc-server] sleeper is not reading; disconnecting"));
    EXPECT_TRUE(ring_has("[adhoc-server] sleeper left group G"));
}

// One member's chat beyond its allowance is dropped, not passed to the others.
TEST(AdhocMatchmaking, ChatIsBoundedPerSenderAndSecond) {
    TestServer server;
    Player a(server, 1, "alice"), b(server, 2, "bob");
    for (Player* p : {&a, &b}) p->login(server);
    for (Player* p : {&a, &b}) p->link.send(wire::join_group("G"));
    server.settle();
    b.link.drain();
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += wire::chat("flood");
    a.link.send(burst);
    server.settle();
    const std::string heard = b.link.drain(50ms);
    // An exact size: the allowance gets through in full, and the rest of the 100 chats is dropped,
    // not delayed. The clock has not moved, so the whole burst falls into one second.
    EXPECT_EQ(heard.size(), static_cast<std::size_t>(halvard::adhoc::kChatsPerSecond) * wire::kPeerChatSize);
    // A second on the server's clock renews the allowance, and the next chat passes at once.
    server.advance(1s);
    a.link.send(wire::chat("later"));
    EXPECT_EQ(b.link.read(wire::kPeerChatSize).substr(0, 6), "\x07later");
}

TEST(AdhocMatchmaking, LoginFloodsAndResetConnectionsTouchNobodyElse) {
    TestServer server;
    Player a(server, 1, "alice"), b(server, 2, "bob"), c(server, 3, "carol");
    for (Player* p : {&a, &b, &c}) p->login(server);
    for (Player* p : {&a, &b, &c}) p->link.send(wire::join_group("G"));
    server.settle();
    for (Player* p : {&a, &b, &c}) p->link.drain();
    // A thousand logins in one go on a logged-in connection, and a flood of new connections.
    std::string flood;
    // The cast wraps at 256, so the flood runs through the last bytes 0 to 255 repeatedly,
    // including those of alice, bob and carol. All must be ignored because bob is already logged
    // in on this connection.
    for (int i = 0; i < 1000; ++i) flood += wire::login(mac_ending(static_cast<uint8_t>(i)), "flood", kProduct);
    ASSERT_TRUE(b.link.send(flood));
    // Each connection claims bob's MAC from another address and is dropped at the end of the loop
    // body. None of it may show up in the group.
    for (int i = 0; i < 40; ++i) {
        RawClient burst(server.port, "127.0.0.9");
        burst.send(wire::login(mac_ending(2), "again", kProduct));
    }
    server.settle();
    EXPECT_TRUE(a.link.quiet_for(50ms));
    // Carol's connection ends with a reset.
    linger abort_on_close{1, 0};
    setsockopt(c.link.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    c.link.close_now();
    EXPECT_EQ(a.link.read(5), bytes({3, 3, 0, 0, 0}));
    EXPECT_EQ(b.link.read(5), bytes({3, 3, 0, 0, 0}));
    EXPECT_TRUE(ring_has("[adhoc-server] carol disconnected"));
    const auto status = fresh_status(server);
    ASSERT_EQ(status.players.size(), 2u);
    EXPECT_EQ(status.players[1].name, "bob");
    EXPECT_EQ(status.players[1].group, std::optional<std::string>("G"));
}

TEST(AdhocMatchmaking, NamesCannotForgeLogLines) {
    TestServer server;
    RawClient client(server.port);
    client.send(wire::login(mac_ending(9), "a\nb\x1b[2J", kProduct));
    server.settle();
    // The line break and the escape character each become a question mark in the log, while the
    // status below keeps the name's original bytes.
    EXPECT_TRUE(ring_has("] a?b?[2J (02:00:00:00:00:09, ULUS10000) logged in from 127.0.0.1"));
    const auto status = fresh_status(server);
    ASSERT_EQ(status.players.size(), 1u);
    EXPECT_EQ(status.players[0].name, "a\nb\x1b[2J");
}

TEST(AdhocMatchmaking, AnEmptyNameIsShownAsTheMac) {
    TestServer server;
    Player a(server, 1, ""), b(server, 2, "b");
    a.login(server);
    b.login(server);
    a.link.send(wire::join_group("G"));
    b.link.send(wire::join_group("G"));
    EXPECT_EQ(b.link.read(139), peer_joined_bytes("02:00:00:00:00:01", a.mac, 1));
}

TEST(AdhocMatchmaking, IPv6PlayersGetCounterIds) {
    TestServer server;
    RawClient v6(server.port, "::1");
    // Some machines have no IPv6 loopback, so a failed connection skips the test.
    if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
    Player b(server, 2, "b");
    v6.send(wire::login(mac_ending(1), "six", kProduct));
    server.settle();
    b.login(server);
    v6.send(wire::join_group("G"));
    b.link.send(wire::join_group("G"));
    // The IPv6 player logged in first and has id 1, from the same sequence as IPv4 players.
    EXPECT_EQ(b.link.read(139), peer_joined_bytes("six", mac_ending(1), 1));
    const auto status = fresh_status(server);
    ASSERT_NE(find_player(status, "six"), nullptr);
    EXPECT_EQ(find_player(status, "six")->address, "::1");
}

TEST(AdhocServerStart, APortInUseNamesThePort) {
    TestServer holder;
    halvard::adhoc::Server second;
    halvard::adhoc::ServerConfig config;
    config.port = holder.port;
    EXPECT_FALSE(second.start(config));
    auto status = second.status();
    EXPECT_FALSE(status.running);
    // A failed start still reports the ports it tried, along with the error.
    EXPECT_EQ(status.port, holder.port);
    EXPECT_EQ(status.relay_port, holder.relay_port());
    EXPECT_EQ(status.error, "TCP port " + std::to_string(holder.port) + " is in use by another program");
    // Only the relay port taken: the error names it.
    config.port = static_cast<uint16_t>(holder.port - 1);
    if (!second.start(config)) {
        // Another test's server may hold the port below: then that one is named, which is right too.
        const std::string below = "TCP port " + std::to_string(config.port) + " is in use by another program";
        if (second.status().error != below) {
            EXPECT_EQ(second.status().error, "TCP port " + std::to_string(holder.port) + " is in use by another program");
        }
    } else {
        ADD_FAILURE() << "started with its relay port taken";
    }
    EXPECT_FALSE(second.running());
}

TEST(AdhocServerStart, StopDropsEveryoneAndAnIdleStopDoesNothing) {
    halvard::adhoc::Server idle;
    // Counting the lines before and after shows that stopping a server that was never started logs
    // nothing.
    const std::size_t before = halvard::adhoc::Client::recent_lines().size();
    idle.stop();
    EXPECT_EQ(halvard::adhoc::Client::recent_lines().size(), before);
    EXPECT_FALSE(idle.status().running);
    EXPECT_EQ(idle.status().port, 0);

    TestServer server;
    Player a(server, 1, "a");
    a.login(server);
    server.server.stop();
    EXPECT_TRUE(a.link.closed_by_server());
    const auto status = server.server.status();
    EXPECT_FALSE(status.running);
    // After a stop the port reads 0 again, unlike after a failed start, which keeps the port it
    // tried.
    EXPECT_EQ(status.port, 0);
    EXPECT_TRUE(status.players.empty());
    EXPECT_TRUE(ring_has("[adhoc-server] stopped; everyone was disconnected"));
}

TEST(AdhocServerStart, Port65535PairsWith27313) {
    halvard::adhoc::Server server;
    halvard::adhoc::ServerConfig config;
    config.port = 65535;
    // 65535 has no port above it, so the relay takes 27313 instead. Either port may be in use on
    // this machine, in which case the test is skipped.
    if (!server.start(config)) GTEST_SKIP() << server.status().error;
    EXPECT_EQ(server.status().relay_port, 27313);
    RawClient relay(27313);
    EXPECT_TRUE(relay.connected());
}

}  // namespace
}  // namespace adhoc_test
