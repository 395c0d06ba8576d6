// The test server program under load: 256 clients from 32 loopback addresses,
// most of them playing in groups of eight while the rest misbehave. Every
// well-behaved client must stay in its group, get every datagram sent to it
// and see only misbehaving members leave.

#include <fcntl.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "adhoc_test_support.h"
#include "tests/support/running_child.h"

namespace adhoc_test {
namespace {

// Client c plays in group c % 32 and is member c / 32 of it, so 256 clients make 32 groups of
// eight. Both formulas and the 127.0.3.x address computed from c rest on these two counts;
// changing one moves the misbehaving members and who shares an address.
constexpr int kClients = 256;
constexpr int kGroups = 32;
constexpr int kUnicastEach = 10;
constexpr uint16_t kGamePort = 100;

// The order matters: the test casts 1 + group % 5 to a Role, so player has to stay 0 and the five
// misbehaving kinds 1 to 5. Group 0 gets garbage, group 4 not_reading and group 5 garbage again,
// which over 16 groups gives four garbage members and three of each other kind.
enum class Role { player, garbage, taken_mac, oversized, partial, not_reading };

// One socket driven without blocking: what is waiting to go out and what came in.
struct Link {
    // The Link owns this descriptor and closes it when destroyed. pump() works on raw Link
    // pointers, so a Link has to stay where it is while a list holds it: the clients sit behind
    // unique_ptr and the crowd vector never grows.
    int fd = -1;
    std::string out;
    std::string in;
    // When false, pump() doesn't receive, so the server's replies back up in the socket. An end of
    // stream then goes unseen too, and only a failed send can set `ended`.
    bool reading = true;
    bool ended = false;

    // Binds to `source` before connecting, with port 0 so that the system picks one; the server
    // then sees the chosen loopback address as the peer. The connect itself blocks, and the socket
    // turns non-blocking only afterwards, so the caller gets a plain yes or no.
    bool open(uint16_t port, const std::string& source, int receive_buffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect because TCP settles its window scaling during the handshake. With 0
        // the system's default size stays.
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        return ok;
    }
    ~Link() {
        if (fd >= 0) close(fd);
    }
};

struct LoadClient {
    int index = 0;
    Role role = Role::player;
    int group = 0;
    std::string source;
    Mac mac{};
    std::string name;
    Link match;
    Link relay;
    bool joined = false;
    // Entries stay after a peer leaves, since PEER_LEFT carries just the id and the name has to
    // come from here.
    std::map<uint32_t, std::string> peers;  // peer id -> name, from PEER_JOINED
    std::vector<std::string> left;          // names of peers that left
    std::map<std::string, int> datagrams;   // sender MAC text -> datagrams received
    int chats = 0;

    // Takes whole messages off the front of match.in and leaves an incomplete one for the next
    // call, so it can run after each pump(). The size follows from the opcode in the first byte
    // alone. The ASSERT for an unknown opcode records a fatal failure but returns only from this
    // method, not from the test.
    void parse_matchmaking() {
        for (;;) {
            if (match.in.empty()) return;
            const std::size_t size = wire::server_message_size(static_cast<uint8_t>(match.in[0]));
            ASSERT_NE(size, 0u) << name << " got opcode " << int(static_cast<uint8_t>(match.in[0]));
            if (match.in.size() < size) return;
            const auto* m = reinterpret_cast<const uint8_t*>(match.in.data());
            switch (m[0]) {
            // The name fills bytes 1 to 128 and the id starts at byte 135; the six bytes between
            // them aren't needed here.
            case wire::kPeerJoined: peers[wire::read_u32(m + 135)] = wire::read_text(m + 1, 128); break;
            // An id that was never announced yields an empty name, which isn't in the misbehaving
            // set, so the later check on `left` fails for it.
            case wire::kPeerLeft: left.push_back(peers[wire::read_u32(m + 1)]); break;
            case wire::kGroupBssid: joined = true; break;
            case wire::kPeerChat: ++chats; break;
            default: break;
            }
            match.in.erase(0, size);
        }
    }
    // Counts each complete frame under the MAC in its header, which on received frames is the
    // sender's. Unicast and broadcast frames land in the same count; that is why the test expects
    // kUnicastEach + 1 from each mate.
    void parse_relay() {
        while (relay.in.size() >= wire::kFrameHeaderSize) {
            const auto header = wire::read_frame_header(reinterpret_cast<const uint8_t*>(relay.in.data()));
            if (relay.in.size() < wire::kFrameHeaderSize + header.length) return;
            ++datagrams[halvard::adhoc::format_mac(header.mac)];
            relay.in.erase(0, wire::kFrameHeaderSize + header.length);
        }
    }
};

// Moves bytes both ways on every link for `span`.
void pump(std::vector<Link*>& links, std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    char buffer[65536];
    // The body runs at least once, even for a span of 1 ms. A `continue` inside it jumps to the
    // deadline test, so a poll timeout doesn't end the pump early.
    do {
        std::vector<pollfd> set;
        // Runs parallel to `set`: links that are closed, ended or have nothing to wait for are
        // skipped, so an index into `set` doesn't match one into `links`.
        std::vector<Link*> order;
        for (Link* link : links) {
            if (link->fd < 0 || link->ended) continue;
            short events = link->reading ? POLLIN : 0;
            if (!link->out.empty()) events |= POLLOUT;
            if (events == 0) continue;
            set.push_back({link->fd, events, 0});
            order.push_back(link);
        }
        if (set.empty() || poll(set.data(), set.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < set.size(); ++i) {
            Link& link = *order[i];
            if ((set[i].revents & (POLLIN | POLLHUP | POLLERR)) && link.reading) {
                const ssize_t got = recv(link.fd, buffer, sizeof buffer, 0);
                if (got > 0) link.in.append(buffer, static_cast<std::size_t>(got));
                // A result of 0 is the peer's orderly close. EAGAIN and EINTR only mean try again
                // later; other errors, such as a reset, also count as ended. Bytes received
                // earlier stay in `in` and can still be parsed.
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) link.ended = true;
            }
            if ((set[i].revents & POLLOUT) && !link.out.empty()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would kill the test process. A short send is normal here, and only
                // the bytes taken are erased.
                const ssize_t sent = send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
                if (sent > 0) link.out.erase(0, static_cast<std::size_t>(sent));
                if (sent < 0 && errno != EAGAIN && errno != EINTR) link.ended = true;
            }
        }
    } while (std::chrono::steady_clock::now() < deadline);
}

TEST(AdhocServerLoad, WellBehavedPlayersAreNotDisturbed) {
    const auto test_start = std::chrono::steady_clock::now();
    std::unique_ptr<test_support::RunningChild> child;
    uint16_t port = 0;
    // A random port may be in use, so a server that doesn't print "ready" within 10 seconds is
    // replaced by one on another port. `port` stays 0 until one is up.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const uint16_t candidate = random_port();
        child = std::make_unique<test_support::RunningChild>(ADHOC_TEST_SERVER, std::vector<std::string>{std::to_string(candidate)});
        if (child->wait_for_output("ready\n", 10s)) port = candidate;
    }
    ASSERT_NE(port, 0) << child->out();

    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        auto client = std::make_unique<LoadClient>();
        client->index = c;
        client->group = c % kGroups;
        client->source = "127.0.3." + std::to_string(1 + c / 8);
        client->mac = Mac{0x02, 0, 0, 1, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)};
        client->name = "player" + std::to_string(c);
        // Member 7 of the first 16 groups misbehaves, each kind in turn.
        if (c / kGroups == 7 && client->group < 16) client->role = static_cast<Role>(1 + client->group % 5);
        clients.push_back(std::move(client));
    }
    auto group_name = [](int group) { return "G" + std::to_string(group); };

    // Matchmaking: log in and join; the misbehaving do their part.
    for (auto& client : clients) {
        // The small receive buffer makes the not-reading client's unread replies back up to the
        // server soon.
        ASSERT_TRUE(client->match.open(port, client->source, client->role == Role::not_reading ? 4096 : 0))
            << client->name;
        switch (client->role) {
        case Role::taken_mac: {
            const LoadClient& victim = *clients[static_cast<std::size_t>(client->group)];  // member 0, another address
            client->match.out = wire::login(victim.mac, client->name, kProduct) + wire::join_group(group_name(client->group));
            break;
        }
        case Role::partial: client->match.out = wire::login(client->mac, client->name, kProduct).substr(0, 100); break;
        default:
            client->match.out = wire::login(client->mac, client->name, kProduct) + wire::join_group(group_name(client->group));
        }
    }
    std::vector<Link*> links;
    for (auto& client : clients) links.push_back(&client->match);
    // Lets the logins and joins go out before the garbage and the scan flood. Those members must
    // be in their groups first, or their mates would have no departure to be told about.
    pump(links, 300ms);
    for (auto& client : clients) {
        if (client->role == Role::garbage) {
            std::string garbage(1 << 20, '\0');
            // The fixed seed gives the same megabyte of bytes to every garbage client on every
            // run.
            std::mt19937 random(7);
            for (char& byte : garbage) byte = static_cast<char>(random());
            client->match.out = garbage;
        }
        if (client->role == Role::not_reading) {
            client->match.reading = false;
            for (int i = 0; i < 20000; ++i) client->match.out += wire::scan();
        }
    }
    const auto until_joined = std::chrono::steady_clock::now() + 20s;
    bool all_joined = false;
    while (!all_joined && std::chrono::steady_clock::now() < until_joined) {
        pump(links, 50ms);
        all_joined = true;
        for (auto& client : clients) {
            // Only the players have to join; the wait ignores what becomes of the others.
            client->parse_matchmaking();
            if (client->role == Role::player && !client->joined) all_joined = false;
        }
    }
    ASSERT_TRUE(all_joined);
    // The first address's 8 are all in (they joined): a 9th is closed at once.
    {
        RawClient ninth(port, "127.0.3.1");
        EXPECT_TRUE(ninth.closed_by_server(2000ms));
    }

    // Relay: one datagram socket each; the oversized one sends a frame too long.
    for (auto& client : clients) {
        // The taken-MAC, garbage and not-reading members get no relay socket; their misbehaviour
        // is on the matchmaking connection alone.
        if (client->role != Role::player && client->role != Role::oversized && client->role != Role::partial) continue;
        ASSERT_TRUE(client->relay.open(static_cast<uint16_t>(port + 1), client->source));
        client->relay.out = client->role == Role::partial
                                ? relay_init(wire::kPdpBind, client->mac, kGamePort).substr(0, 10)
                                : relay_init(wire::kPdpBind, client->mac, kGamePort);
        if (client->role == Role::oversized) {
            client->relay.out += wire::frame_header(clients[static_cast<std::size_t>(client->group)]->mac, kGamePort, 20481);
        }
        links.push_back(&client->relay);
    }
    // The relay cap: 64 connections from one more address, and the 65th closed.
    std::vector<Link> crowd(65);
    for (Link& link : crowd) ASSERT_TRUE(link.open(static_cast<uint16_t>(port + 1), "127.0.4.1"));
    pump(links, 500ms);  // binds take one server pass; this leaves many
    {
        std::vector<Link*> crowd_links;
        for (Link& link : crowd) crowd_links.push_back(&link);
        // Nothing is sent on these links; reading is enough to notice a close. The 64 that remain
        // stay open until the test ends, so the traffic below runs with them connected.
        pump(crowd_links, 300ms);
        EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), [](const Link& link) { return link.ended; }), 1);
    }

    // Traffic: unicast datagrams to every well-behaved mate, one broadcast, some chat.
    std::map<int, std::vector<LoadClient*>> players_of;
    for (auto& client : clients) {
        if (client->role == Role::player) players_of[client->group].push_back(client.get());
    }
    for (auto& [group, members] : players_of) {
        for (LoadClient* sender : members) {
            for (int k = 0; k < kUnicastEach; ++k) {
                for (LoadClient* receiver : members) {
                    // Payloads run from 100 to 109 bytes, so frame boundaries fall at varying
                    // offsets in the stream. In a group of eight, each sender queues 10 x 7
                    // unicast frames and one broadcast.
                    if (receiver != sender)
                        sender->relay.out += wire::datagram_frame(receiver->mac, kGamePort, std::string(100 + k, 'u'));
                }
            }
            sender->relay.out += wire::datagram_frame(halvard::adhoc::kBroadcastMac, kGamePort, "everyone");
            for (int k = 0; k < 3; ++k) sender->match.out += wire::chat("hello " + std::to_string(k));
        }
    }
    const auto until_delivered = std::chrono::steady_clock::now() + 20s;
    bool all_delivered = false;
    while (!all_delivered && std::chrono::steady_clock::now() < until_delivered) {
        pump(links, 50ms);
        all_delivered = true;
        for (auto& [group, members] : players_of) {
            for (LoadClient* receiver : members) {
                receiver->parse_relay();
                receiver->parse_matchmaking();
                for (LoadClient* sender : members) {
                    // Waits for at least 11 datagrams from each mate; the exact comparison comes
                    // after one more pump, so that duplicates show up as well. Chat isn't waited
                    // for here.
                    if (sender != receiver && receiver->datagrams[halvard::adhoc::format_mac(sender->mac)] < kUnicastEach + 1)
                        all_delivered = false;
                }
            }
        }
    }
    pump(links, 300ms);  // anything extra would arrive now
    std::set<std::string> misbehaving;
    for (auto& client : clients) {
        if (client->role != Role::player) misbehaving.insert(client->name);
    }
    for (auto& [group, members] : players_of) {
        for (LoadClient* receiver : members) {
            SCOPED_TRACE(receiver->name);
            receiver->parse_relay();
            receiver->parse_matchmaking();
            EXPECT_FALSE(receiver->match.ended);
            EXPECT_FALSE(receiver->relay.ended);
            for (LoadClient* sender : members) {
                if (sender != receiver) {
                    EXPECT_EQ(receiver->datagrams[halvard::adhoc::format_mac(sender->mac)], kUnicastEach + 1);
                }
            }
            // A sender doesn't get its own chat back: a group with all eight playing expects 3 x 7
            // = 21, and one with a misbehaving member 3 x 6 = 18.
            EXPECT_EQ(receiver->chats, 3 * static_cast<int>(members.size() - 1));
            for (const std::string& name : receiver->left) EXPECT_TRUE(misbehaving.count(name)) << name << " left";
        }
    }
    // The not-reading and garbage members were thrown out, and their groups were told.
    for (auto& client : clients) {
        if (client->role == Role::not_reading || client->role == Role::garbage || client->role == Role::taken_mac) {
            pump(links, 1ms);
            // The not-reading client can't observe an end of stream, so its removal is judged only
            // by what its mate was told.
            EXPECT_TRUE(client->match.ended || client->role == Role::not_reading) << client->name;
        }
        if (client->role == Role::not_reading || client->role == Role::garbage) {
            const LoadClient& mate = *clients[static_cast<std::size_t>(client->group)];
            EXPECT_NE(std::find(mate.left.begin(), mate.left.end(), client->name), mate.left.end()) << client->name;
        }
    }

    child->send_signal(SIGTERM);
    // SIGTERM has to lead to an orderly exit with code 0 within 10 seconds, even with the relay
    // crowd and the players still connected.
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - test_start, 60s);
}

}  // namespace
}  // namespace adhoc_test
