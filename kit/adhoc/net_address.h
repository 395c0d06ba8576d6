#pragma once
// MAC addresses and socket addresses of ad hoc play, and the text forms in
// which every ad hoc log line and the server's status show them.

#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

namespace halvard::adhoc {

// Six bytes in transmission order.
using Mac = std::array<uint8_t, 6>;

// As a datagram's destination: every member of the sender's group.
inline constexpr Mac kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// "%02x:%02x:%02x:%02x:%02x:%02x".
std::string format_mac(const Mac& mac);

namespace net {

// The prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// A socket address of either family, as accept or getaddrinfo gives it.
struct Address {
    alignas(8) std::array<uint8_t, 128> bytes{};
    uint32_t length = 0;

    // Copies at most 128 bytes of `address`.
    static Address from(const sockaddr* address, uint32_t length);
    int family() const;
    // The port in host order; 0 for a family other than IPv4 and IPv6.
    uint16_t port() const;
    // The IPv4 address of an IPv4 or IPv4-mapped IPv6 address as a.b.c.d -> a<<24 | b<<16 | c<<8 | d;
    // 0 otherwise.
    uint32_t ipv4() const;
    const sockaddr* socket_address() const { return reinterpret_cast<const sockaddr*>(bytes.data()); }
};

// Without the port: dotted decimal for IPv4 and for an IPv4-mapped address whose IPv4 part is
// not 0, else the numeric host form; "?" when none can be made.
std::string host_text(const Address& address);
// host_text (in brackets for IPv6 proper), ":" and the port.
std::string address_text(const Address& address);

}  // namespace net
}  // namespace halvard::adhoc
