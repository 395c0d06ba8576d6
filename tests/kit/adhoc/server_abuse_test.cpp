// The server against players who abuse it: datagram floods next to players
// who must not notice them, floods of datagrams to nobody, a MAC taken over
// while its owner reconnects, and lines that would fill the console. Routing
// by index is checked through the changes that could leave an index stale.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/server_core.h"

namespace adhoc_test {
namespace {

using halvard::adhoc::MatchConnection;
using halvard::adhoc::RelayConnection;
using halvard::adhoc::ServerCore;
using halvard::adhoc::ServerTime;
using halvard::adhoc::Service;
namespace net = halvard::adhoc::net;

int ring_count(const std::string& text) {
    const auto lines = halvard::adhoc::Client::recent_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.find(text) != line.npos; }));
}

std::string frame_bytes(const Mac& from, uint16_t port, const std::string& payload) {
    return wire::frame_header(from, port, static_cast<uint32_t>(payload.size())) + payload;
}

// --- Over loopback ---------------------------------------------------------------------------

struct LoopbackPlayer {
    std::unique_ptr<RawClient> match;
    std::unique_ptr<RawClient> relay;
    Mac mac{};
};

// Logs in and joins; the datagram socket is bound by bind_player once the login is in.
LoopbackPlayer log_in(TestServer& server, const std::string& source, const Mac& mac, const std::string& name,
                      const std::string& group) {
    LoopbackPlayer player;
    player.mac = mac;
    player.match = std::make_unique<RawClient>(server.port, source);
    EXPECT_TRUE(player.match->connected()) << source;
    player.match->send(wire::login(mac, name, kProduct) + wire::join_group(group));
    return player;
}

void bind_player(TestServer& server, LoopbackPlayer& player, const std::string& source, uint16_t port) {
    player.relay = std::make_unique<RawClient>(server.relay_port(), source);
    EXPECT_TRUE(player.relay->connected()) << source;
    player.relay->send(relay_init(wire::kPdpBind, player.mac, port));
}

TEST(AdhocServerFlood, PlayersKeepTheirRoundTripsNextToFlooders) {
    // 192 idle players, two flooders and the pair hold about 800 descriptors in this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    constexpr uint16_t kGamePort = 40;
    TestServer server;
    // Idle players bound on the game's port in groups of eight, eight to an address (the cap).
    std::vector<LoopbackPlayer> idle;
    for (int i = 0; i < 192; ++i) {
        idle.push_back(log_in(server, "127.0.8." + std::to_string(1 + i / 8), mac_ending(static_cast<uint8_t>(i), 8),
                              "idle" + std::to_string(i), "IDLE" + std::to_string(i / 8)));
        if (i % 32 == 31) server.settle();
    }
    LoopbackPlayer a = log_in(server, "127.0.9.1", mac_ending(1, 9), "alice", "PAIR");
    LoopbackPlayer b = log_in(server, "127.0.9.2", mac_ending(2, 9), "bob", "PAIR");
    // One floods broadcasts into a group of its own, one unicasts to a MAC nobody bound.
    LoopbackPlayer broadcaster = log_in(server, "127.0.9.3", mac_ending(3, 9), "flood1", "ALONE");
    LoopbackPlayer unicaster = log_in(server, "127.0.9.3", mac_ending(4, 9), "flood2", "ALONE2");
    server.settle();
    for (int i = 0; i < 192; ++i) {
        bind_player(server, idle[static_cast<std::size_t>(i)], "127.0.8." + std::to_string(1 + i / 8), kGamePort);
        if (i % 32 == 31) server.settle();
    }
    bind_player(server, a, "127.0.9.1", kGamePort);
    bind_player(server, b, "127.0.9.2", kGamePort);
    bind_player(server, broadcaster, "127.0.9.3", kGamePort);
    bind_player(server, unicaster, "127.0.9.3", kGamePort);
    server.settle();
    a.match->drain(10ms);
    b.match->drain(10ms);

    std::string broadcasts, unicasts;
    while (broadcasts.size() < 65536) broadcasts += wire::frame_header(halvard::adhoc::kBroadcastMac, kGamePort, 0);
    while (unicasts.size() < 65536) unicasts += wire::frame_header(mac_ending(0xEE, 0xEE), kGamePort, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::thread flood([&] {
        const int fds[2] = {broadcaster.relay->fd(), unicaster.relay->fd()};
        const std::string* bursts[2] = {&broadcasts, &unicasts};
        std::size_t at[2] = {0, 0};
        while (!stop.load() && std::chrono::steady_clock::now() < limit) {
            pollfd set[2] = {{fds[0], POLLOUT, 0}, {fds[1], POLLOUT, 0}};
            poll(set, 2, 5);
            for (int k = 0; k < 2; ++k) {
                if (!(set[k].revents & POLLOUT)) continue;
                const std::string& burst = *bursts[k];
                const ssize_t sent =
                    ::send(fds[k], burst.data() + at[k], burst.size() - at[k], MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    at[k] = (at[k] + static_cast<std::size_t>(sent)) % burst.size();
                    flooded.fetch_add(sent);
                }
            }
        }
    });
    // The flood is under way before the pair starts.
    const auto flood_seen = std::chrono::steady_clock::now() + 5s;
    while (flooded.load() < 1 << 20 && std::chrono::steady_clock::now() < flood_seen) std::this_thread::sleep_for(1ms);

    // Round trips one at a time, a broadcast out and a unicast back: each waits on the server
    // twice, so a server that lets the flood hold a pass for long cannot finish in the bound.
    constexpr int kTrips = 100;
    const auto bound = std::chrono::steady_clock::now() + 15s;
    int completed = 0;
    for (int trip = 0; trip < kTrips && std::chrono::steady_clock::now() < bound; ++trip) {
        const std::string ask = "ask" + std::to_string(trip);
        const std::string answer = "answer" + std::to_string(trip);
        a.relay->send(wire::datagram_frame(halvard::adhoc::kBroadcastMac, kGamePort, ask));
        if (b.relay->read(wire::kFrameHeaderSize + ask.size(), 5000ms) != frame_bytes(a.mac, kGamePort, ask)) break;
        b.relay->send(wire::datagram_frame(a.mac, kGamePort, answer));
        if (a.relay->read(wire::kFrameHeaderSize + answer.size(), 5000ms) != frame_bytes(b.mac, kGamePort, answer)) break;
        ++completed;
    }
    stop.store(true);
    flood.join();
    EXPECT_EQ(completed, kTrips);
    EXPECT_GT(flooded.load(), 1 << 20) << "the flood never got going";
    // Nobody else heard a thing, and the pair's sessions are intact.
    EXPECT_TRUE(a.relay->quiet_for(50ms));
    EXPECT_TRUE(b.relay->quiet_for(10ms));
    for (int i = 0; i < 192; i += 37) EXPECT_TRUE(idle[static_cast<std::size_t>(i)].relay->quiet_for(5ms)) << i;
    EXPECT_TRUE(a.match->quiet_for(5ms));
    EXPECT_TRUE(b.match->quiet_for(5ms));
}

// Alice's link drops; Mallory, who learnt her MAC from PEER_JOINED, tries to take it from
// another address while alice's client waits to reconnect.
TEST(AdhocServerIdentity, ADroppedPlayersMacStaysWithItsAddress) {
    TestServer server;
    const Mac alice_mac = mac_ending(0x0a);
    LoopbackPlayer alice = log_in(server, "127.0.0.5", alice_mac, "alice", "G");
    LoopbackPlayer bob = log_in(server, "127.0.0.6", mac_ending(0x0b), "bob", "G");
    server.settle();
    bind_player(server, alice, "127.0.0.5", 7);
    bind_player(server, bob, "127.0.0.6", 7);
    server.settle();
    alice.match->close_now();
    alice.relay->close_now();
    server.settle();
    bob.match->drain(20ms);

    auto mallory_refused = [&] {
        RawClient login(server.port, "127.0.0.7");
        login.send(wire::login(alice_mac, "mallory", kProduct));
        const bool login_closed = login.closed_by_server();
        RawClient socket(server.relay_port(), "127.0.0.7");
        socket.send(relay_init(wire::kPdpBind, alice_mac, 7));
        return login_closed && socket.closed_by_server();
    };
    const int refusals = ring_count("refused a login from 127.0.0.7: 02:00:00:00:00:0a is in use from another address");
    EXPECT_TRUE(mallory_refused()) << "at once";
    for (int step = 0; step < 2; ++step) {
        server.advance(29s);  // 58 s after the drop, within the hold
        bob.match->send(wire::ping());
        server.settle();
        EXPECT_TRUE(mallory_refused()) << "after " << 29 * (step + 1) << " s";
    }
    EXPECT_EQ(ring_count("refused a login from 127.0.0.7: 02:00:00:00:00:0a is in use from another address"),
              refusals + 3);

    // Alice back from her own address: taken at once, and datagrams to her MAC reach her.
    LoopbackPlayer back = log_in(server, "127.0.0.5", alice_mac, "alice", "G");
    server.settle();
    bind_player(server, back, "127.0.0.5", 7);
    server.settle();
    EXPECT_EQ(bob.match->read_message().substr(0, 6), std::string("\x02") + "alice");
    bob.relay->send(wire::datagram_frame(alice_mac, 7, "for alice"));
    EXPECT_EQ(back.relay->read(wire::kFrameHeaderSize + 9), frame_bytes(mac_ending(0x0b), 7, "for alice"));
    back.match->drain(20ms);  // bob's PEER_JOINED and the group's BSSID
    EXPECT_TRUE(back.match->quiet_for(20ms));

    // Gone for longer than the hold, the MAC is anyone's again.
    back.match->close_now();
    back.relay->close_now();
    server.settle();
    server.advance(61s);
    RawClient later(server.port, "127.0.0.7");
    later.send(wire::login(alice_mac, "mallory", kProduct));
    server.settle();
    EXPECT_TRUE(later.quiet_for(50ms));
    server.advance(300ms);
    const auto status = server.server.status();
    ASSERT_EQ(status.players.size(), 1u);  // bob timed out meanwhile
    EXPECT_EQ(status.players[0].name, "mallory");
}

// --- In memory -------------------------------------------------------------------------------

// An IPv4 address, or an IPv6 one when the text has a colon.
net::Address ipv4(const std::string& text) {
    if (text.find(':') != std::string::npos) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
        return net::Address::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

struct Core {
    explicit Core(bool console = false) : core(console) {}
    ServerCore core;
    ServerTime now = ServerTime{} + std::chrono::hours(1);

    int player(const std::string& from, const Mac& mac, const std::string& group = "", const std::string& name = "n") {
        const int id = core.accept(Service::matchmaking, -1, ipv4(from), now);
        core.matchmaking().at(id).input = wire::login(mac, name, kProduct) + (group.empty() ? "" : wire::join_group(group));
        pass();
        return id;
    }
    int bind(const std::string& from, const Mac& mac, uint16_t port) {
        const int id = core.accept(Service::relay, -1, ipv4(from), now);
        core.relay().at(id).input = relay_init(wire::kPdpBind, mac, port);
        pass();
        return id;
    }
    void pass() {
        core.handle(now);
        core.reap();
    }
    // Passes until every relay connection's input is handled (the budget spreads it out).
    void pass_all() {
        for (int passes = 0; passes < 10000; ++passes) {
            pass();
            if (!core.has_unhandled_input()) return;
        }
        ADD_FAILURE() << "input left after 10000 passes";
    }
    bool logged_in(int id) {
        const auto it = core.matchmaking().find(id);
        return it != core.matchmaking().end() && it->second.logged_in;
    }
    RelayConnection* relay(int id) {
        const auto it = core.relay().find(id);
        return it == core.relay().end() ? nullptr : &it->second;
    }
    // The output of a relay connection, emptied as its client would read it.
    std::string take(int id) {
        RelayConnection* connection = relay(id);
        return connection == nullptr ? std::string() : connection->output.take();
    }
};

// Mallory takes a free MAC, binds sockets under it and logs out; the MAC's owner logs in
// later. Nothing Mallory bound may speak or listen for the owner.
TEST(AdhocServerIdentity, ARelaySocketEndsWithItsLogin) {
    Core server;
    const Mac alice = mac_ending(1, 0x88), bob = mac_ending(2, 0x88);
    const int mallory = server.player("10.8.0.9", alice, "G");
    const int stale_datagram = server.bind("10.8.0.9", alice, 7);
    const int stale_listener = server.core.accept(Service::relay, -1, ipv4("10.8.0.9"), server.now);
    server.relay(stale_listener)->input = relay_init(wire::kPtpListen, alice, 8);
    server.pass();
    ASSERT_NE(server.relay(stale_datagram), nullptr);
    ASSERT_NE(server.relay(stale_listener), nullptr);
    server.core.matchmaking().at(mallory).lost = true;
    server.pass();
    EXPECT_EQ(server.relay(stale_datagram), nullptr);
    EXPECT_EQ(server.relay(stale_listener), nullptr);

    server.now += 61s;  // past the hold
    server.pass();
    server.player("10.8.0.1", alice, "G");
    server.player("10.8.0.2", bob, "G");
    const int from_bob = server.bind("10.8.0.2", bob, 7);
    const int64_t dropped = server.core.dropped_datagrams();
    server.relay(from_bob)->input = wire::datagram_frame(alice, 7, "to alice") +
                                    wire::datagram_frame(halvard::adhoc::kBroadcastMac, 7, "to all");
    server.pass_all();
    EXPECT_EQ(server.core.dropped_datagrams(), dropped + 1);
    EXPECT_EQ(server.core.relayed_packets(), 0);
    // Alice's own socket gets what is hers.
    const int to_alice = server.bind("10.8.0.1", alice, 7);
    server.relay(from_bob)->input = wire::datagram_frame(alice, 7, "to alice");
    server.pass_all();
    EXPECT_EQ(server.take(to_alice), frame_bytes(bob, 7, "to alice"));
}

// A player that binds sockets and then goes silent: its login times out and every socket
// it bound, of any kind, ends with it.
TEST(AdhocServerIdentity, IdleBoundSocketsAreClosed) {
    Core server;
    const Mac idle = mac_ending(3, 0x88);
    server.player("10.8.1.1", idle, "G");
    std::vector<int> sockets;
    for (uint32_t kind : {wire::kPdpBind, wire::kPtpListen}) {
        for (uint16_t port = 1; port <= 32; ++port) {
            const int id = server.core.accept(Service::relay, -1, ipv4("10.8.1.1"), server.now);
            ASSERT_NE(id, 0);
            server.relay(id)->input = relay_init(kind, idle, port);
            sockets.push_back(id);
        }
    }
    server.pass();
    server.now += 30s;
    server.pass();
    EXPECT_EQ(server.core.relay().size(), sockets.size()) << "still within the login's silence";
    server.now += 1s;
    server.pass();
    EXPECT_TRUE(server.core.relay().empty());
    EXPECT_GE(ring_count("[adhoc-server] n timed out"), 1);
}

// A dropped player's hold against 4,096 throw-away logins, each made and dropped at once.
TEST(AdhocServerIdentity, HoldsSurviveThrowAwayLogins) {
    struct HoldCase {
        const char* what;
        const char* victim;
        std::function<std::string(int)> address;  // of the abuser's k-th of 64 addresses
        const char* taker;
    };
    const HoldCase cases[] = {
        {"64 IPv4 addresses", "10.9.0.1", [](int k) { return "10.9.1." + std::to_string(k + 1); }, "10.9.2.1"},
        {"64 addresses of one /64", "2001:db8:9::1",
         [](int k) { return "2001:db8:9:1::" + std::to_string(k + 1); }, "2001:db8:9:1::ff"},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        Core server;
        const Mac victim = mac_ending(0x01, 0x99);
        const int first = server.player(c.victim, victim);
        ASSERT_TRUE(server.logged_in(first));
        server.core.matchmaking().at(first).lost = true;
        server.pass();
        for (int k = 0; k < 64; ++k) {
            for (int n = 0; n < 64; ++n) {
                const Mac throwaway{0x02, 0x99, static_cast<uint8_t>(k), static_cast<uint8_t>(n), 0, 1};
                const int id = server.player(c.address(k), throwaway);
                ASSERT_TRUE(server.logged_in(id));
                server.core.matchmaking().at(id).lost = true;
                server.pass();
            }
        }
        server.now += 5s;
        const int taker = server.core.accept(Service::matchmaking, -1, ipv4(c.taker), server.now);
        server.core.matchmaking().at(taker).input = wire::login(victim, "mallory", kProduct);
        server.pass();
        EXPECT_FALSE(server.logged_in(taker)) << "the hold was flushed";
        const int back = server.player(c.victim, victim);
        EXPECT_TRUE(server.logged_in(back));
    }
}

// Every address of one IPv6 /64 counts as one for the caps; IPv4 addresses each have their own.
TEST(AdhocServerCaps, OneSlash64CannotFillTheSlots) {
    ServerCore core;
    int matchmaking = 0, relay = 0;
    for (int k = 1; k <= 32; ++k) {
        const net::Address from = ipv4("2001:db8:5:6::" + std::to_string(k));
        for (int n = 0; n < 8; ++n) matchmaking += core.accept(Service::matchmaking, -1, from, {}) != 0;
        for (int n = 0; n < 64; ++n) relay += core.accept(Service::relay, -1, from, {}) != 0;
    }
    EXPECT_EQ(matchmaking, 8);
    EXPECT_EQ(relay, 64);
    // Newcomers from another /64 and from IPv4 still get in.
    EXPECT_NE(core.accept(Service::matchmaking, -1, ipv4("2001:db8:5:7::1"), {}), 0);
    EXPECT_NE(core.accept(Service::relay, -1, ipv4("2001:db8:5:7::1"), {}), 0);
    int ipv4_slots = 0;
    for (int k = 1; k <= 2; ++k) {
        for (int n = 0; n < 9; ++n) ipv4_slots += core.accept(Service::matchmaking, -1, ipv4("10.5.6." + std::to_string(k)), {}) != 0;
    }
    EXPECT_EQ(ipv4_slots, 16);
    EXPECT_EQ(halvard::adhoc::network_of(ipv4("2001:db8:5:6:1:2:3:4")), "2001:db8:5:6::/64");
    EXPECT_EQ(halvard::adhoc::network_of(ipv4("::ffff:10.1.2.3")), "10.1.2.3");
}

struct NowhereCase {
    const char* what;
    bool broadcast;  // else unicast, to an unbound MAC unless `reaches`
    bool reaches;
    std::vector<int> per_second;
    int closed_in_second;  // -1: stays open
};

TEST(AdhocServerFlood, DatagramsToNobodyAboveAGamesRateCloseTheSender) {
    const std::vector<int> fast(12, 2001);
    std::vector<int> paused(9, 2001);
    paused.push_back(0);
    paused.insert(paused.end(), 9, 2001);
    const NowhereCase cases[] = {
        {"broadcasts into an empty group", true, false, fast, 10},
        {"unicasts to nobody", false, false, fast, 10},
        {"unicasts at the limit", false, false, std::vector<int>(12, 2000), -1},
        {"a quiet second between", false, false, paused, -1},
        {"unicasts that reach someone", false, true, std::vector<int>(12, 5000), -1},
        {"bursts every other second", false, false, {5000, 0, 5000, 0, 5000, 0, 5000, 0, 5000, 0, 5000, 0}, 10},
        {"bursts each second between quiet ones", false, false, {0, 5000, 5000, 0, 5000, 5000, 0, 5000, 5000, 0, 5000, 5000, 0, 5000}, 11},
    };
    uint8_t next = 1;
    for (const NowhereCase& c : cases) {
        SCOPED_TRACE(c.what);
        Core server;
        const Mac sender_mac = mac_ending(next++, 0x44);
        const Mac receiver_mac = mac_ending(next++, 0x44);
        server.player("10.4.0.1", sender_mac, "ALONE");
        server.player("10.4.0.2", receiver_mac, "OTHER");
        const int sender = server.bind("10.4.0.1", sender_mac, 5);
        const int receiver = server.bind("10.4.0.2", receiver_mac, 5);
        const Mac to = c.broadcast ? halvard::adhoc::kBroadcastMac : (c.reaches ? receiver_mac : mac_ending(0xEE, 0x44));
        const std::string frame = wire::frame_header(to, 5, 0);
        const std::string line = "closing datagram socket " + halvard::adhoc::format_mac(sender_mac) +
                                 " port 5: over 2000 datagrams a second to nobody for 10 s";
        int closed_in = -1;
        for (std::size_t second = 0; second < c.per_second.size() && closed_in < 0; ++second) {
            RelayConnection* connection = server.relay(sender);
            ASSERT_NE(connection, nullptr);
            for (int k = 0; k < c.per_second[second]; ++k) connection->input += frame;
            server.pass_all();
            if (server.relay(sender) == nullptr) closed_in = static_cast<int>(second);
            server.take(receiver);
            server.now += 1s;
        }
        EXPECT_EQ(closed_in, c.closed_in_second);
        EXPECT_EQ(ring_count(line), c.closed_in_second < 0 ? 0 : 1);
        EXPECT_NE(server.relay(receiver), nullptr) << "the receiver is never touched";
    }
}

TEST(AdhocServerRouting, IndexesFollowRebindsLogoutsAndGroupChanges) {
    Core server;
    const Mac a = mac_ending(1, 0x55), b = mac_ending(2, 0x55), c = mac_ending(3, 0x55);
    server.player("10.5.0.1", a, "G");
    const int b_player = server.player("10.5.0.2", b, "G");
    server.player("10.5.0.3", c, "G");
    const int from_a = server.bind("10.5.0.1", a, 9);
    const int to_b = server.bind("10.5.0.2", b, 9);
    int to_c = server.bind("10.5.0.3", c, 9);
    const std::string hello = frame_bytes(a, 9, "hi");
    auto broadcast = [&] {
        server.relay(from_a)->input += wire::datagram_frame(halvard::adhoc::kBroadcastMac, 9, "hi");
        server.pass_all();
    };
    broadcast();
    EXPECT_EQ(server.take(to_b), hello);
    EXPECT_EQ(server.take(to_c), hello);

    // B leaves the group, then comes back.
    server.core.matchmaking().at(b_player).input = wire::leave_group();
    broadcast();
    EXPECT_EQ(server.take(to_b), "");
    EXPECT_EQ(server.take(to_c), hello);
    server.core.matchmaking().at(b_player).input = wire::join_group("G");
    broadcast();
    EXPECT_EQ(server.take(to_b), hello);

    // C's socket drops and is bound anew; a newer bind replaces it again.
    server.relay(to_c)->lost = true;
    server.pass();
    broadcast();
    EXPECT_EQ(server.take(to_b), hello);
    to_c = server.bind("10.5.0.3", c, 9);
    const int newer_c = server.bind("10.5.0.3", c, 9);
    EXPECT_EQ(server.relay(to_c), nullptr);
    server.relay(from_a)->input += wire::datagram_frame(c, 9, "one");
    broadcast();
    EXPECT_EQ(server.take(newer_c), frame_bytes(a, 9, "one") + hello);

    // B logs out: its socket ends with its login, and frames to it find nobody.
    server.core.matchmaking().at(b_player).lost = true;
    server.pass();
    EXPECT_EQ(server.relay(to_b), nullptr);
    const int64_t dropped = server.core.dropped_datagrams();
    server.relay(from_a)->input += wire::datagram_frame(b, 9, "two");
    server.pass_all();
    EXPECT_EQ(server.core.dropped_datagrams(), dropped + 1);
    // And a socket bound under B's MAC now has no player to speak for.
    const int orphan = server.core.accept(Service::relay, -1, ipv4("10.5.0.2"), server.now);
    server.relay(orphan)->input = relay_init(wire::kPdpBind, b, 10);
    server.pass();
    EXPECT_EQ(server.relay(orphan), nullptr);
}

TEST(AdhocServerRouting, AFloodersBudgetLeavesTheOthersTheirShareOfEachPass) {
    Core server;
    const Mac flooder = mac_ending(1, 0x66), a = mac_ending(2, 0x66), b = mac_ending(3, 0x66);
    server.player("10.6.0.1", flooder, "F");
    server.player("10.6.0.2", a, "P");
    server.player("10.6.0.3", b, "P");
    const int flood = server.bind("10.6.0.1", flooder, 3);
    const int from_a = server.bind("10.6.0.2", a, 3);
    const int to_b = server.bind("10.6.0.3", b, 3);
    for (int k = 0; k < 100000; ++k) server.relay(flood)->input += wire::frame_header(halvard::adhoc::kBroadcastMac, 3, 0);
    server.relay(from_a)->input = wire::datagram_frame(b, 3, "now");
    server.pass();
    // One pass: the player's datagram is through, most of the flood still waits, and the
    // flooder is no longer read until it has.
    EXPECT_EQ(server.take(to_b), frame_bytes(a, 3, "now"));
    EXPECT_TRUE(server.core.has_unhandled_input());
    EXPECT_GT(server.relay(flood)->input.size(), 90000u * wire::kFrameHeaderSize);
    EXPECT_FALSE(server.core.wants_read(*server.relay(flood)));
    EXPECT_TRUE(server.core.wants_read(*server.relay(from_a)));
    // The byte budget: three datagrams of the largest size fit in a pass, the fourth waits.
    const std::string largest = wire::datagram_frame(b, 3, std::string(wire::kMaxDatagram, 'x'));
    server.relay(from_a)->input = largest + largest + largest + largest;
    server.pass();
    EXPECT_EQ(server.take(to_b).size(), 3 * largest.size());
    server.pass();
    EXPECT_EQ(server.take(to_b).size(), largest.size());
    server.pass_all();
    EXPECT_EQ(server.relay(flood)->input, "");
}

// Many flooding connections share one pass: its work stays bounded however many there are,
// and a player's datagram still goes through in it.
TEST(AdhocServerRouting, ManyFloodersShareOnePass) {
    Core server;
    const Mac a = mac_ending(1, 0x68), b = mac_ending(2, 0x68);
    server.player("10.6.3.1", a, "P");
    server.player("10.6.3.2", b, "P");
    const int from_a = server.bind("10.6.3.1", a, 3);
    const int to_b = server.bind("10.6.3.2", b, 3);
    std::vector<int> flooders;
    for (int k = 0; k < 200; ++k) {
        const std::string from = "10.6.4." + std::to_string(1 + k / 8);
        const Mac mac = mac_ending(static_cast<uint8_t>(k), 0x69);
        server.player(from, mac, "F" + std::to_string(k));
        flooders.push_back(server.bind(from, mac, 3));
    }
    std::string flood;
    for (int n = 0; n < 500; ++n) flood += wire::frame_header(mac_ending(0xEE, 0xEE), 3, 0);
    for (int id : flooders) server.relay(id)->input = flood;
    server.relay(from_a)->input = wire::datagram_frame(b, 3, "now");
    const int64_t dropped = server.core.dropped_datagrams();
    server.pass();
    EXPECT_EQ(server.take(to_b), frame_bytes(a, 3, "now"));
    const int64_t handled = server.core.dropped_datagrams() - dropped;
    EXPECT_LE(handled, halvard::adhoc::kRelayUnitsPerPassInAll);
    EXPECT_GE(handled, 200 * halvard::adhoc::kRelayMinimumShare);
    server.pass_all();
    EXPECT_EQ(server.core.dropped_datagrams() - dropped, 200 * 500);
}

// More senders than the pass's budget can give their minimum share: the budget holds, the
// senders it does not reach go first in the next pass, and a player's datagram is not held
// back behind them. Light (a few frames) and heavy (over 16 KiB waiting) senders alike.
TEST(AdhocServerRouting, APassBudgetHoldsAndTheRestTakeTurns) {
    for (const int frames : {400, 2000}) {
        SCOPED_TRACE(frames);
        Core server;
        const Mac a = mac_ending(1, 0x6a), b = mac_ending(2, 0x6a);
        server.player("10.6.5.1", a, "P");
        server.player("10.6.5.2", b, "P");
        const int from_a = server.bind("10.6.5.1", a, 3);
        const int to_b = server.bind("10.6.5.2", b, 3);
        // 240 players of 30 addresses, five sockets each: 1,200 senders.
        std::vector<int> flooders;
        for (int k = 0; k < 240; ++k) {
            const std::string from = "10.6.6." + std::to_string(1 + k / 8);
            const Mac mac = mac_ending(static_cast<uint8_t>(k), 0x6b);
            server.player(from, mac, "F" + std::to_string(k));
            for (uint16_t port = 10; port < 15; ++port) flooders.push_back(server.bind(from, mac, port));
        }
        std::string flood;
        for (int n = 0; n < frames; ++n) flood += wire::frame_header(mac_ending(0xEE, 0xEE), 3, 0);
        for (int id : flooders) server.relay(id)->input = flood;
        auto untouched = [&] {
            return std::count_if(flooders.begin(), flooders.end(), [&](int id) {
                return server.relay(id)->input.size() - server.relay(id)->handled == flood.size();
            });
        };
        server.relay(from_a)->input = wire::datagram_frame(b, 3, "now");
        const int64_t dropped = server.core.dropped_datagrams();
        server.pass();
        EXPECT_EQ(server.take(to_b), frame_bytes(a, 3, "now"));
        EXPECT_LE(server.core.dropped_datagrams() - dropped,
                  halvard::adhoc::kRelayUnitsPerPassInAll + halvard::adhoc::kRelayMinimumShare);
        EXPECT_GT(untouched(), 0);
        EXPECT_TRUE(server.core.has_unhandled_input());
        // The second pass reaches those the first did not.
        server.relay(from_a)->input = wire::datagram_frame(b, 3, "again");
        server.pass();
        EXPECT_EQ(server.take(to_b), frame_bytes(a, 3, "again"));
        EXPECT_EQ(untouched(), 0);
        server.pass_all();
        EXPECT_EQ(server.core.dropped_datagrams() - dropped, static_cast<int64_t>(flooders.size()) * frames);
    }
}

// A broadcast costs the pass one delivery per member that receives it: eight members
// hearing a flooder's empty broadcasts take no more of a pass than one receiver would.
TEST(AdhocServerRouting, BroadcastFanOutIsCountedPerDelivery) {
    Core server;
    std::vector<int> members;
    for (int k = 0; k < 8; ++k) {
        const Mac mac = mac_ending(static_cast<uint8_t>(1 + k), 0x67);
        server.player("10.6.1.1", mac, "F");
        members.push_back(server.bind("10.6.1.1", mac, 5));
    }
    for (int k = 0; k < 1000; ++k) server.relay(members[0])->input += wire::frame_header(halvard::adhoc::kBroadcastMac, 5, 0);
    const int64_t before = server.core.relayed_packets();
    server.pass();
    const int64_t delivered = server.core.relayed_packets() - before;
    // The frame that crosses the budget is still handled whole.
    EXPECT_LE(delivered, halvard::adhoc::kRelayFramesPerPass + 6);
    EXPECT_GE(delivered, halvard::adhoc::kRelayFramesPerPass);
    EXPECT_TRUE(server.core.has_unhandled_input());
    // Every member still hears every one of them in the end, in order.
    server.pass_all();
    EXPECT_EQ(server.core.relayed_packets() - before, 7000);
    for (std::size_t k = 1; k < members.size(); ++k) EXPECT_EQ(server.take(members[k]).size(), 1000 * wire::kFrameHeaderSize);
    EXPECT_EQ(server.take(members[0]), "");
}

// Refused logins and bad opcodes reach the console at most 20 a second; the ring keeps them all.
TEST(AdhocServerConsole, AbuseLinesAreRateLimitedOnTheConsole) {
    const bool tracing = halvard::adhoc::Client::tracing();
    halvard::adhoc::Client::set_tracing(false);  // tracing prints every line
    std::optional<ConsoleFile> console(std::in_place);
    Core server(true);
    auto lines_with = [&](const std::string& text) {
        const std::string all = console->str();
        int count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    };
    // 60 bad opcodes and 40 refused logins in one second, from addresses of 10.7.x.y.
    for (int k = 0; k < 100; ++k) {
        const std::string from = "10.7." + std::to_string(k / 8) + "." + std::to_string(1 + k % 8);
        const int id = server.core.accept(Service::matchmaking, -1, ipv4(from), server.now);
        server.core.matchmaking().at(id).input = k < 60 ? std::string("\x09") : wire::login(Mac{}, "x", kProduct);
    }
    server.pass();
    server.player("10.7.99.1", mac_ending(1, 0x77));  // other lines are not held back
    const int printed = lines_with("] closing a connection from 10.7.") + lines_with("] refused a login from 10.7.");
    const bool login_printed = lines_with("logged in from 10.7.99.1") == 1;
    server.now += 1s;
    server.pass();
    const bool summary = lines_with("[adhoc-server] 80 more lines like this suppressed\n") == 1;
    // The next second starts a new allowance, with no summary when nothing was held back.
    const int id = server.core.accept(Service::matchmaking, -1, ipv4("10.7.50.1"), server.now);
    server.core.matchmaking().at(id).input = "\x08";
    server.pass();
    server.now += 1s;
    server.pass();
    const int printed_later = lines_with("closing a connection from 10.7.50.1: unexpected opcode 8");
    const int summaries = lines_with("more lines like this suppressed");
    const std::string heard = console->str();
    console.reset();
    halvard::adhoc::Client::set_tracing(tracing);
    EXPECT_EQ(printed, 20);
    EXPECT_TRUE(login_printed);
    EXPECT_TRUE(summary) << heard;
    EXPECT_EQ(printed_later, 1);
    EXPECT_EQ(summaries, 1);
    EXPECT_EQ(ring_count("] closing a connection from 10.7.") - ring_count("from 10.7.50.1"), 60);
    EXPECT_EQ(ring_count("] refused a login from 10.7."), 40);
}

// The players' own lines have an allowance of their own on the console.
TEST(AdhocServerConsole, PlayerLinesAreRateLimitedOnTheConsole) {
    const bool tracing = halvard::adhoc::Client::tracing();
    halvard::adhoc::Client::set_tracing(false);
    std::optional<ConsoleFile> console(std::in_place);
    Core server(true);
    std::vector<int> players;
    for (int k = 0; k < 30; ++k) {
        // A name of its own: the ad hoc log is the process's, and other tests' players are "n".
        players.push_back(
            server.player("10.7.60." + std::to_string(1 + k), mac_ending(static_cast<uint8_t>(1 + k), 0x76), "G", "limited"));
    }
    for (int id : players) server.core.matchmaking().at(id).lost = true;
    server.pass();
    const std::string first_second = console->str();
    server.now += 1s;
    server.pass();
    const std::string all = console->str();
    console.reset();
    halvard::adhoc::Client::set_tracing(tracing);
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // 30 logins, 30 joins, 30 leaves and 30 disconnections: 20 printed.
    EXPECT_EQ(count(first_second, "[adhoc-server] limited "), 20) << first_second;
    EXPECT_EQ(count(all, "[adhoc-server] 100 more lines like this suppressed\n"), 1) << all;
    EXPECT_EQ(ring_count("] limited disconnected"), 30);
}

}  // namespace
}  // namespace adhoc_test
