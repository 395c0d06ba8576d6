/*
 * Collects the IPv4 addresses of this machine and names the kind of network each belongs to.
 * list_interface_addresses walks the system's list and asks address_label for each kind;
 * local_addresses reduces that to the fields to show and puts the link-local ones last. The host
 * name functions stand apart from this. No state is kept, so every call asks the system anew.
 * Stored addresses stay in network order while address_label works in host order, hence the ntohl
 * between them.
 */
#include "kit/adhoc/local_addresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace halvard::adhoc {
namespace {

bool in_block(uint32_t ipv4, uint32_t base, int prefix) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (ipv4 & mask) == base;
}

constexpr uint32_t octets(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

bool begins_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return name.find(p) != name.npos; });
}

}  // namespace

std::string address_label(uint32_t ipv4, std::string_view interface_name) {
    std::string name(interface_name);
    // Only ASCII letters are lowered, so the result does not depend on the locale; the names
    // compared below are all lower case.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (in_block(ipv4, octets(100, 64, 0, 0), 10)) return "Tailscale";
    if (contains_any(name, {"tailscale"})) return "Tailscale";
    if (!name.empty()) {
        if (name.starts_with("zt") || contains_any(name, {"zerotier"})) return "ZeroTier";
        if (name.starts_with("ham") || contains_any(name, {"hamachi"})) return "Hamachi";
        if (begins_with_any(name, {"utun", "tun", "tap", "wg", "ppp", "ipsec"}) ||
            contains_any(name, {"wireguard", "vpn"})) {
            return "VPN";
        }
    }
    if (in_block(ipv4, octets(10, 0, 0, 0), 8) || in_block(ipv4, octets(172, 16, 0, 0), 12) ||
        in_block(ipv4, octets(192, 168, 0, 0), 16)) {
        return "Local network";
    }
    if (in_block(ipv4, octets(169, 254, 0, 0), 16)) return "Link-local";
    return "Internet";
}

std::vector<InterfaceAddress> list_interface_addresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        InterfaceAddress address;
        address.address = text;
        address.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        address.label = address_label(ntohl(in->sin_addr.s_addr), address.interface_name);
        address.ipv4 = in->sin_addr.s_addr;
        // On Linux this field shares its storage with the peer address of a point-to-point link,
        // so it is a broadcast address only when the flag is set.
        if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr != nullptr &&
            entry->ifa_broadaddr->sa_family == AF_INET) {
            address.broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
        }
        address.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        found.push_back(std::move(address));
    }
    // Everything kept has been copied into found by now; the entries point into this list.
    freeifaddrs(list);
    return found;
}

std::vector<LocalAddress> local_addresses() {
    std::vector<LocalAddress> found;
    for (const InterfaceAddress& entry : list_interface_addresses()) {
        found.push_back(LocalAddress{entry.address, entry.interface_name, entry.label});
    }
    // Compares the label's text, so it must change together with address_label.
    std::stable_partition(found.begin(), found.end(),
                          [](const LocalAddress& entry) { return entry.label != "Link-local"; });
    return found;
}

std::string short_host_name(std::string_view name) {
    // A name that begins with a dot has no short form and stays whole.
    if (name.starts_with('.')) return std::string(name);
    const std::size_t dot = name.find('.');
    return std::string(dot == name.npos ? name : name.substr(0, dot));
}

std::string local_host_name() {
    char name[256] = {};
    // A truncated name may come back without a terminator; the zeroed last byte, kept out of the
    // call, supplies it.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return short_host_name(name);
}

}  // namespace halvard::adhoc
