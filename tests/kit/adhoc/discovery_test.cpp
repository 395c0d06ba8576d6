// Local-network discovery: the datagram layouts and the host table from
// memory, then announcing, listening and queries across a veth pair between
// two network namespaces made for the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "adhoc_test_support.h"
#include "kit/adhoc/client.h"
#include "kit/adhoc/discovery.h"
#include "kit/adhoc/discovery_table.h"
#include "netns_support.h"

namespace {

using namespace adhoc_test;
using halvard::adhoc::Announcement;
using halvard::adhoc::ClientTime;
using halvard::adhoc::Discovery;
using halvard::adhoc::DiscoveryTable;
using halvard::adhoc::FoundHost;

// Fixed start for the table tests, one hour past the clock's epoch. They add exact offsets to it
// and pass the sum in as "now", so age limits can be checked to the nanosecond without sleeping.
ClientTime t0() { return ClientTime{} + std::chrono::hours(1); }

std::string as_string(const halvard::adhoc::AnnouncementBytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Returns the address in network byte order, so it goes straight into `s_addr` and `imr_multiaddr`
// without `htonl`.
uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The instance id is what the table keys its hosts by: feeding id 5 fills `hosts[5]`, and a repeat
// with the same id updates that entry instead of adding one.
std::string announcement(const std::string& name, uint32_t instance, uint16_t port = 27312) {
    Announcement a;
    a.name = name;
    a.product = kProduct;
    a.players = 2;
    return as_string(halvard::adhoc::build_announcement(a, port, instance));
}

// Passes one datagram to the table as if it came from `source`. The 99 is the listener's own
// instance id, so an announcement carrying 99 counts as its own. For queries the result tells
// whether an answer is due, which lets tests add up the results to count answers.
bool feed(DiscoveryTable& table, const std::string& datagram, const char* source, ClientTime now,
          uint16_t port = 40000, bool announcing_socket = true) {
    return table.read_datagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), ip(source), port,
                               announcing_socket, true, true, 99, now);
}

TEST(AdhocDiscoveryTable, AnnouncementLayout) {
    Announcement a;
    a.name = "Host";
    a.product = "ZKXQ40271";
    a.players = 3;
    const std::string bytes = as_string(halvard::adhoc::build_announcement(a, 27400, 0x11223345));
    // The lengths are given because the literals hold zero bytes. Integers are little-endian:
    // 27400 is 0x6b08, written 08 6b, and the next field is the port after it, 27401. Then come
    // the player count with a zero byte, the instance at offset 12, the product at 16 and the name
    // at 26, 58 bytes in all.
    std::string expected = std::string("QJAH\x01\x01", 6) + std::string("\x08\x6b\x09\x6b\x03\x00", 6) +
                           std::string("\x45\x33\x22\x11", 4) + std::string("ZKXQ40271\0", 10) + "Host" +
                           std::string(28, '\0');
    EXPECT_EQ(bytes, expected);

    // Values too big for their fields are clamped or cut, not wrapped: 300 players become 255, the
    // product keeps 9 of 11 characters and the name 31 of 40, each leaving room for a final zero
    // byte.
    a.players = 300;
    a.product = "ABCDEFGHIJK";
    a.name = std::string(40, 'n');
    std::string edge = as_string(halvard::adhoc::build_announcement(a, 65535, 1));
    // Port 65535 has no successor in 16 bits, so the second port field falls back to 27313, one
    // above the default port, instead of wrapping to 0.
    EXPECT_EQ(wire::read_u16(reinterpret_cast<const uint8_t*>(edge.data() + 8)), 27313);
    EXPECT_EQ(static_cast<uint8_t>(edge[10]), 255);
    EXPECT_EQ(edge.substr(16, 10), std::string("ABCDEFGHI\0", 10));
    EXPECT_EQ(edge.substr(26), std::string(31, 'n') + '\0');
    a.name = std::string(30, 'n') + "\xc3\xa9";  // the 31st and 32nd bytes are one character
    edge = as_string(halvard::adhoc::build_announcement(a, 1, 1));
    // The 30 letters leave room for one more byte before the final zero, but the last character
    // needs two. It is dropped whole, since half of it would be invalid UTF-8, and two zero bytes
    // remain.
    EXPECT_EQ(edge.substr(26), std::string(30, 'n') + std::string(2, '\0'));

    FoundHost host;
    host.address = "10.0.0.5";
    // Port 0 stands for the default port, so both values give the bare address; another port is
    // appended after a colon.
    for (uint16_t port : {0, 27312}) {
        host.port = port;
        EXPECT_EQ(host.join_address(), "10.0.0.5");
    }
    host.port = 27400;
    EXPECT_EQ(host.join_address(), "10.0.0.5:27400");
}

TEST(AdhocDiscoveryTable, TypedAddressesAsQueryTargets) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", 27312},       {"10.0.0.5:27400", "10.0.0.5", 27400},
        {"10.0.0.5:0", "10.0.0.5", 27312},     {"10.0.0.5:70000", "10.0.0.5", 27312},
        {"10.0.0.5:abc", "10.0.0.5", 27312},   {"fe80::1", "fe80::1", 27312},
        {":27400", "", 27400},
    };
    // A port that is zero, above 65535 or not a number falls back to 27312 while the host part is
    // kept. The IPv6 text stays whole, as its colons do not mark a port, and an empty host still
    // keeps its port.
    for (const Case& c : cases) {
        const halvard::adhoc::QueryTarget target = halvard::adhoc::parse_query_target(c.text);
        EXPECT_EQ(target.host, c.host) << c.text;
        EXPECT_EQ(target.port, c.port) << c.text;
    }
}

TEST(AdhocDiscoveryTable, ReadsOnlyWellFormedAnnouncements) {
    DiscoveryTable table;
    const std::string good = announcement("a", 5);
    // An announcement is 58 bytes, so 57 is the longest that is too short.
    EXPECT_FALSE(feed(table, good.substr(0, 57), "10.0.0.2", t0()));
    std::string version = good;
    // Byte 4 is the format version. Another value makes the datagram unreadable to this table, so
    // it is neither listed nor counted as heard.
    version[4] = 2;
    feed(table, version, "10.0.0.2", t0());
    EXPECT_TRUE(table.hosts.empty());
    EXPECT_EQ(table.status.announcements_heard, 0u);
    // Longer is fine; fields without a zero byte are read to their width.
    std::string full = good + "trailing";
    // Bytes 16 to 57 are the product and the name, now without a terminator. A reader that looked
    // for a zero byte would run on into "trailing", which starts at byte 58.
    std::fill(full.begin() + 16, full.begin() + 58, 'x');
    feed(table, full, "10.0.0.2", t0());
    ASSERT_EQ(table.hosts.size(), 1u);
    EXPECT_EQ(table.hosts.begin()->second.host.name, std::string(32, 'x'));
    EXPECT_EQ(table.hosts.begin()->second.host.product, std::string(10, 'x'));
    // The own announcement counts but is not listed.
    feed(table, announcement("me", 99), "10.0.0.3", t0());
    // The two are the overlong announcement and the own one; the cut one and the one with version
    // 2 did not count.
    EXPECT_EQ(table.status.announcements_heard, 2u);
    EXPECT_EQ(table.hosts.size(), 1u);
}

TEST(AdhocDiscoveryTable, AddressesAgeAndOrder) {
    DiscoveryTable table;
    feed(table, announcement("b", 5), "10.0.0.2", t0());
    feed(table, announcement("b", 5), "10.0.0.9", t0() + std::chrono::seconds(3));
    // One instance heard from two addresses stays one entry and keeps its first address for now.
    // Three seconds after that address was last heard the second one does not replace it, but just
    // over six seconds after, it does. This keeps the listed address from flipping on each
    // datagram.
    EXPECT_EQ(table.hosts[5].host.address, "10.0.0.2");
    feed(table, announcement("b", 5), "10.0.0.9", t0() + std::chrono::seconds(6) + std::chrono::nanoseconds(1));
    EXPECT_EQ(table.hosts[5].host.address, "10.0.0.9");
    feed(table, announcement("a", 7), "10.0.0.3", t0() + std::chrono::seconds(6));
    feed(table, announcement("B", 9), "10.0.0.4", t0() + std::chrono::seconds(6));
    std::vector<std::string> names;
    for (const FoundHost& host : table.found(t0() + std::chrono::seconds(7), true, 99)) names.push_back(host.name);
    // Names sort by byte value, so the capital comes first. The ids 9, 7 and 5 run the other way,
    // which shows that the order does not come from the map's keys.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(table.found(t0() + std::chrono::seconds(7), true, 99)[0].age_ms, 1000);
    // An entry lives through exactly 5 s of silence. At 11 s all three remain, as they were last
    // heard at 6 s or a nanosecond later; one nanosecond on, only host 5 is still within the
    // limit.
    table.expire(t0() + std::chrono::seconds(11));
    EXPECT_EQ(table.hosts.size(), 3u);
    table.expire(t0() + std::chrono::seconds(11) + std::chrono::nanoseconds(1));
    EXPECT_EQ(table.hosts.size(), 1u);
}

TEST(AdhocDiscoveryTable, FloodsAndSpoofedQueriesAreBounded) {
    DiscoveryTable table;
    // All ids are distinct and all arrive at the same moment, so no entry ages out to make room
    // and only the cap can hold the size down.
    for (uint32_t id = 1; id <= 5000; ++id) feed(table, announcement("f", id * 2 + 1), "10.0.0.2", t0());
    EXPECT_EQ(table.hosts.size(), halvard::adhoc::kMaxFoundHosts);
    // A name with control bytes is written safely.
    feed(table, announcement("a\nb", 1), "10.0.0.2", t0() + std::chrono::seconds(6));
    // The flooded hosts are now 6 s old and expire. Id 1 was heard this very moment and would
    // survive, so the empty table shows that a full table turned it away instead of evicting
    // another host.
    table.expire(t0() + std::chrono::seconds(6));
    EXPECT_TRUE(table.hosts.empty());
    feed(table, announcement("a\nb", 1), "10.0.0.2", t0() + std::chrono::seconds(6));
    bool logged = false;
    for (const std::string& line : halvard::adhoc::Client::recent_lines()) {
        logged = logged || line.find("[adhoc-discovery] heard host \"a?b\" at 10.0.0.2") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    const auto padded = halvard::adhoc::build_query();
    const std::string query(reinterpret_cast<const char*>(padded.data()), padded.size());
    // Three queries that get no answer: one with just the 6-byte header, one from source port 0,
    // where no reply could go, and one that arrived on a socket other than the announcing one.
    EXPECT_FALSE(feed(table, query.substr(0, 6), "10.0.0.2", t0()));
    EXPECT_FALSE(feed(table, query, "10.0.0.2", t0(), 0));
    EXPECT_FALSE(feed(table, query, "10.0.0.2", t0(), 40000, false));
    int answered = 0;
    // One source gets one answer a second: of 100 queries within 99 ms only the first counts, and
    // the next is answered a full second after it. The refused queries above, also at `t0()`, did
    // not use up that turn.
    for (int i = 0; i < 100; ++i) answered += feed(table, query, "10.0.0.2", t0() + std::chrono::milliseconds(i));
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(feed(table, query, "10.0.0.2", t0() + std::chrono::seconds(1)));
    // At most 20 answers a second in all.
    answered = 0;
    // Four seconds after the last answer, so earlier answers no longer weigh on the total. Each of
    // the 100 sources asks once, which leaves only the limit across all sources to stop them.
    const ClientTime later = t0() + std::chrono::seconds(5);
    for (int i = 0; i < 100; ++i) {
        const std::string source = "10.1.0." + std::to_string(i + 1);
        answered += feed(table, query, source.c_str(), later);
    }
    EXPECT_EQ(answered, 20);
}

// --- across namespaces ---

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
    // The predicate runs before the deadline is checked, so it is called at least once and often
    // many times. One that consumes data, as `queries` does further down, must allow for that.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Announcement host_announcement() {
    Announcement a;
    a.name = "Hosty";
    a.product = kProduct;
    a.players = 1;
    return a;
}

// A UDP socket on 27314 beside discovery's that records each datagram's destination.
struct Sniffer {
    int fd = -1;
    Sniffer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        // Both options must be set before `bind`, or sharing the port with discovery's socket
        // fails. Linux hands a copy of each broadcast or multicast datagram to every matching
        // socket, so the sniffer takes none away from the listener.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        // Asks the kernel to attach the destination address to each datagram. The socket is bound
        // to any address, so it could not otherwise tell broadcast from multicast.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(halvard::adhoc::kDiscoveryPort);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ip(halvard::adhoc::kDiscoveryGroup);
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
    ~Sniffer() { close(fd); }
    // The destinations of announcements heard within `limit`.
    std::vector<std::string> destinations(std::chrono::milliseconds limit) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            // Short waits let the loop look at the deadline again. It runs for the whole limit
            // even after a hit, because the caller wants every destination seen and not just the
            // first.
            if (poll(&entry, 1, 50) <= 0) continue;
            char buffer[512];
            char control[256];
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (recvmsg(fd, &message, 0) != 58) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
                const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
                char text[INET_ADDRSTRLEN] = {};
                // `ipi_addr` is the destination from the packet's header. The neighbouring
                // `ipi_spec_dst` is the local address and would hide whether the datagram was
                // broadcast or sent to the group.
                inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
                out.push_back(text);
            }
        }
        return out;
    }
};

TEST(AdhocDiscoveryNetns, AHostIsHeardByBroadcastMulticastAndQueries) {
    NamespacePair pair("skelda-disc");
    REQUIRE_NAMESPACES(pair);
    // These are declared outside the lambdas because they are used after them. On Linux a socket
    // or thread stays in the network namespace it was created in, so each object keeps acting on
    // its own side of the pair.
    std::unique_ptr<Discovery> host;
    std::unique_ptr<Discovery> listener;
    std::unique_ptr<Sniffer> sniffer;
    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        host = std::make_unique<Discovery>();
        host->start_announcing(27400, [] { return host_announcement(); });
    }));
    ASSERT_TRUE(in_namespace(pair.b(), [&] {
        sniffer = std::make_unique<Sniffer>();
        listener = std::make_unique<Discovery>();
        listener->start_listening();
    }));
    ASSERT_TRUE(eventually([&] { return !listener->hosts().empty(); }, 5000ms));
    const FoundHost found = listener->hosts()[0];
    EXPECT_EQ(found.name, "Hosty");
    EXPECT_EQ(found.address, pair.address_a());
    EXPECT_EQ(found.port, 27400);
    EXPECT_EQ(found.relay_port, 27401);
    EXPECT_EQ(found.players, 1u);
    EXPECT_EQ(found.instance, host->instance());
    EXPECT_EQ(found.join_address(), pair.address_a() + ":27400");
    EXPECT_TRUE(listener->status().listening);
    EXPECT_EQ(host->status().announce_note, "on 1 interface");

    const std::vector<std::string> seen = sniffer->destinations(2500ms);
    const auto has = [&](const std::string& text) { return std::find(seen.begin(), seen.end(), text) != seen.end(); };
    // Either the limited broadcast or the subnet's own broadcast address will do; the multicast
    // group is required as well.
    EXPECT_TRUE(has("255.255.255.255") || has("10.77.0.255")) << seen.size();
    EXPECT_TRUE(has(halvard::adhoc::kDiscoveryGroup)) << seen.size();

    // A typed address is asked directly and answers.
    listener->query({pair.address_a() + ":27400"});
    EXPECT_TRUE(eventually([&] { return host->status().queries_answered > 0; }, 5000ms));

    // Announcing again after a stop uses a new instance id.
    const uint32_t first = host->instance();
    host->stop_announcing();
    // The id moves on by two at the stop itself, before announcing starts again.
    EXPECT_EQ(host->instance(), first + 2);
    const auto start = std::chrono::steady_clock::now();
    host->shutdown();
    listener->shutdown();
    // A second shutdown must return at once and do no harm; the time limit below covers all three
    // calls.
    listener->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(AdhocDiscoveryNetns, OnlyFullSizeQueriesGetOneAnswer) {
    NamespacePair pair("skelda-query", 78);
    REQUIRE_NAMESPACES(pair);
    std::unique_ptr<Discovery> host;
    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        host = std::make_unique<Discovery>();
        host->start_announcing(27400, [] { return host_announcement(); });
    }));
    // A sent announcement shows that the host is up. A query sent earlier could be lost, and the
    // counts below would then prove nothing.
    ASSERT_TRUE(eventually([&] { return host->status().announcements_sent > 0; }, 3000ms));
    int replies_short = -1;
    int replies_full = -1;
    int reply_size = 0;
    ASSERT_TRUE(in_namespace(pair.b(), [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(27400);
        to.sin_addr.s_addr = ip(pair.address_a().c_str());
        // Counts until the span ends instead of stopping at the first reply, since the test must
        // show that no second one follows. Announcements go to the discovery port, not to this
        // socket's own port, so what arrives here is a reply.
        auto count_replies = [&](std::chrono::milliseconds span) {
            int count = 0;
            const auto deadline = std::chrono::steady_clock::now() + span;
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 50) <= 0) continue;
                char buffer[512];
                reply_size = static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
                ++count;
            }
            return count;
        };
        const auto query = halvard::adhoc::build_query();
        sendto(fd, query.data(), 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        replies_short = count_replies(500ms);
        // The full query is as long as its 58-byte answer, so an answer never sends back more than
        // came in. The burst and the 600 ms wait fit within one second, in which a source gets a
        // single answer.
        for (int i = 0; i < 100; ++i) sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        replies_full = count_replies(600ms);
        close(fd);
    }));
    EXPECT_EQ(replies_short, 0);
    EXPECT_EQ(replies_full, 1);
    EXPECT_EQ(reply_size, 58);
    host->shutdown();
}

// Waits, bounded, for `count` more discovery passes.
bool wait_passes(const Discovery& discovery, uint64_t count = 3) {
    // A pass already under way may have read the clock before the test moved it. Waiting for
    // several more makes sure that at least one ran wholly after the change.
    const uint64_t target = discovery.passes() + count;
    return eventually([&] { return discovery.passes() >= target; }, 5000ms);
}

TEST(AdhocDiscoveryNetns, TypedAddressesAreAskedEveryTwoSecondsForTenSeconds) {
    NamespacePair pair("skelda-typed", 81);
    REQUIRE_NAMESPACES(pair);
    int fd = -1;
    ASSERT_TRUE(in_namespace(pair.a(), [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(27450);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }));
    // Queries that arrived, each checked to be a padded query.
    auto queries = [&] {
        int count = 0;
        char buffer[512];
        // The socket does not block, so the loop ends when it is empty. Each call takes out what
        // it counts and thus reports only queries that came since the last call.
        for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) >= 0;) {
            EXPECT_EQ(got, 58);
            EXPECT_EQ(std::string(buffer, 6), std::string("QJAH\x01\x02", 6));
            ++count;
        }
        return count;
    };
    // Declared before the listener so that it is destroyed after it, because the listener keeps
    // calling the lambda that refers to this clock.
    ManualClock clock;
    std::unique_ptr<Discovery> listener;
    ASSERT_TRUE(in_namespace(pair.b(), [&] { listener = std::make_unique<Discovery>([&clock] { return clock.now(); }); }));
    listener->query({pair.address_a() + ":27450", ""});
    EXPECT_TRUE(eventually([&] { return queries() == 1; }, 3000ms));
    // One millisecond short of the two-second interval nothing may be sent; the extra millisecond
    // below makes the next query due exactly at 2 s.
    clock.advance(1999ms);
    ASSERT_TRUE(wait_passes(*listener));
    EXPECT_EQ(queries(), 0);
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return queries() == 1; }, 3000ms));
    // The address lives until 10 s after the call.
    clock.advance(8s);
    // The clock jumped from 2 s to 10 s, yet one query arrives and not four: missed turns are not
    // made up. It also shows that the address still counts at exactly 10 s.
    EXPECT_TRUE(eventually([&] { return queries() == 1; }, 3000ms));
    clock.advance(1ms);
    ASSERT_TRUE(wait_passes(*listener));
    // The address ran out at 10.001 s. Four more seconds would cover two further turns, so silence
    // here means it was dropped and not merely waiting.
    clock.advance(4s);
    ASSERT_TRUE(wait_passes(*listener));
    EXPECT_EQ(queries(), 0);
    // The test never called `start_listening`, yet the discovery reports that it listens.
    EXPECT_TRUE(listener->status().listening);
    listener->shutdown();
    close(fd);
}

}  // namespace
