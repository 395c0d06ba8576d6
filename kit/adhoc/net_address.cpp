/*
 * Reads the family, port and IPv4 part out of stored socket addresses and makes the text forms of
 * these and of MAC addresses. Address holds the raw bytes with their length, and port and ipv4
 * check family and length before they decode, giving 0 when either does not fit. host_text and
 * address_text rely on those accessors alone to tell the cases apart.
 */
#include "kit/adhoc/net_address.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace halvard::adhoc {

std::string format_mac(const Mac& mac) {
    // 17 characters and the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

namespace net {
namespace {

std::string dotted(uint32_t ipv4) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    return text;
}

uint32_t from_network_bytes(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

Address Address::from(const sockaddr* address, uint32_t length) {
    Address result;
    // The clamp keeps length within bytes, which the accessors and getnameinfo depend on.
    result.length = std::min<uint32_t>(length, static_cast<uint32_t>(result.bytes.size()));
    if (address != nullptr) std::memcpy(result.bytes.data(), address, result.length);
    return result;
}

int Address::family() const {
    if (length < sizeof(sa_family_t)) return AF_UNSPEC;
    sa_family_t family = 0;
    std::memcpy(&family, bytes.data() + offsetof(sockaddr, sa_family), sizeof family);
    return family;
}

uint16_t Address::port() const {
    if (family() == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        // Copied into a real sockaddr_in rather than read through a cast pointer, which would
        // break the aliasing rules.
        std::memcpy(&in, bytes.data(), sizeof in);
        return ntohs(in.sin_port);
    }
    if (family() == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, bytes.data(), sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return 0;
}

uint32_t Address::ipv4() const {
    if (family() == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, bytes.data(), sizeof in);
        return from_network_bytes(reinterpret_cast<const uint8_t*>(&in.sin_addr));
    }
    if (family() == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, bytes.data(), sizeof in6);
        const auto* raw = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
        if (std::equal(kMapped.begin(), kMapped.end(), raw)) return from_network_bytes(raw + 12);
    }
    return 0;
}

std::string host_text(const Address& address) {
    const uint32_t ipv4 = address.ipv4();
    if (ipv4 != 0 || address.family() == AF_INET) return dotted(ipv4);
    char host[1025] = {};
    if (address.length == 0 ||
        getnameinfo(address.socket_address(), address.length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return host;
}

std::string address_text(const Address& address) {
    const std::string host = host_text(address);
    const bool bracketed = address.family() == AF_INET6 && address.ipv4() == 0;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(address.port());
}

}  // namespace net
}  // namespace halvard::adhoc
