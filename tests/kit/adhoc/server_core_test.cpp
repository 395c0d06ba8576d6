// The server's connection records without sockets: peer ids from addresses
// no loopback test can have, and the label and host-name rules of local
// addresses.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "kit/adhoc/local_addresses.h"
#include "kit/adhoc/server_core.h"
#include "kit/adhoc/wire.h"

namespace {

using namespace halvard::adhoc;

// Builds the address from text alone. The struct is zeroed first, so the port stays 0 and only the
// address tells two players apart.
net::Address ipv4(const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

net::Address ipv6(const char* text) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return net::Address::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// Drives the core by hand: a login is accepted, its bytes are placed in the connection's input,
// and handle() processes them. The clock stays at its initial value, so no time passes between
// logins.
struct CorePlayers {
    ServerCore core;
    ServerTime now{};

    // The last byte must differ between calls so that each player has its own MAC; name and
    // product are the same for all. The returned id is the key for peer_id().
    int login(const net::Address& from, uint8_t last) {
        const int id = core.accept(Service::matchmaking, -1, from, now);
        core.matchmaking().at(id).input = wire::login(Mac{2, 0, 0, 0, 0, last}, "n", "ULUS10000");
        core.handle(now);
        return id;
    }
    uint32_t peer_id(int id) { return core.matchmaking().at(id).peer_id; }
};

TEST(AdhocServerCore, PeerIdsComeFromIPv4AddressesWhenFree) {
    CorePlayers players;
    const int first = players.login(ipv4("192.168.1.20"), 1);
    const int second = players.login(ipv4("192.168.1.20"), 2);
    const int mapped = players.login(ipv6("::ffff:10.0.0.9"), 3);
    const int loopback = players.login(ipv4("127.0.0.1"), 4);
    const int v6 = players.login(ipv6("2001:db8::1"), 5);
    // The id is the four address bytes read as a little-endian number: C0 A8 01 14 becomes
    // 0x1401A8C0. The second login finds that id taken and gets 1. Loopback and plain IPv6 also
    // get small numbers, 2 and 3, so the order of the logins matters here.
    EXPECT_EQ(players.peer_id(first), 0x1401A8C0u);  // 192, 168, 1, 20 on the wire
    EXPECT_EQ(players.peer_id(second), 1u);
    EXPECT_EQ(players.peer_id(mapped), 0x0900000Au);
    EXPECT_EQ(players.peer_id(loopback), 2u);
    EXPECT_EQ(players.peer_id(v6), 3u);
}

TEST(AdhocServerCore, MappedAndPlainIPv4ShareThePerAddressCap) {
    ServerCore core;
    // Even rounds use the mapped form and odd ones the plain form, four of each. Counted apart,
    // neither form would reach eight and the next two accepts would succeed; a refusal is an id of
    // 0.
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(core.accept(Service::matchmaking, -1, i % 2 ? ipv4("10.0.0.1") : ipv6("::ffff:10.0.0.1"), {}), 0);
    }
    EXPECT_EQ(core.accept(Service::matchmaking, -1, ipv4("10.0.0.1"), {}), 0);
    EXPECT_EQ(core.accept(Service::matchmaking, -1, ipv6("::ffff:10.0.0.1"), {}), 0);
    EXPECT_NE(core.accept(Service::matchmaking, -1, ipv4("10.0.0.2"), {}), 0);
    // The relay's cap is its own.
    EXPECT_NE(core.accept(Service::relay, -1, ipv4("10.0.0.1"), {}), 0);
}

struct LabelCase {
    const char* address;
    const char* interface_name;
    const char* label;
};

TEST(AdhocLocalAddresses, LabelsInRuleOrder) {
    const LabelCase cases[] = {
        {"100.64.1.2", "utun0", "Tailscale"},  // the address rule comes first
        {"100.127.255.255", "eth0", "Tailscale"},
        {"100.128.0.1", "eth0", "Internet"},
        {"10.0.0.2", "Tailscale0", "Tailscale"},
        {"10.0.0.2", "zt7", "ZeroTier"},
        {"10.0.0.2", "my-zerotier", "ZeroTier"},
        {"10.0.0.2", "ham0", "Hamachi"},
        {"10.0.0.2", "utun3", "VPN"},
        {"10.0.0.2", "wg0", "VPN"},
        {"10.0.0.2", "corpVPN", "VPN"},
        {"172.31.0.5", "eth0", "Local network"},
        {"172.32.0.5", "eth0", "Internet"},
        {"192.168.4.4", "", "Local network"},
        {"169.254.3.4", "eth1", "Link-local"},
        {"8.8.8.8", "eth0", "Internet"},
    };
    for (const LabelCase& c : cases) {
        in_addr address{};
        inet_pton(AF_INET, c.address, &address);
        EXPECT_EQ(address_label(ntohl(address.s_addr), c.interface_name), c.label) << c.address << " " << c.interface_name;
    }
}

TEST(AdhocLocalAddresses, HostNamesAreCutBeforeTheFirstDot) {
    EXPECT_EQ(short_host_name("box.example.org"), "box");
    // A leading dot prevents any cut, even at a later dot, so the name never becomes empty.
    EXPECT_EQ(short_host_name(".hidden.local"), ".hidden.local");
    EXPECT_EQ(short_host_name(".hidden"), ".hidden");
    EXPECT_EQ(short_host_name("plain"), "plain");
    EXPECT_EQ(short_host_name(""), "");
}

}  // namespace
