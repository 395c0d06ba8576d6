#pragma once
// Where players can reach this host: its IPv4 addresses with a kind label,
// and its short host name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::adhoc {

struct LocalAddress {
    std::string address;         // dotted decimal
    std::string interface_name;  // empty when the system gives none
    std::string label;  // "Tailscale", "ZeroTier", "Hamachi", "VPN", "Local network", "Link-local" or "Internet"
};

// One IPv4 interface address with what discovery sends through it.
struct InterfaceAddress {
    std::string address;
    std::string interface_name;
    std::string label;
    uint32_t ipv4 = 0;       // network byte order
    uint32_t broadcast = 0;  // network byte order; 0: none
    bool multicast = false;
};

// The IPv4 addresses of interfaces that are up and not loopback, in the system's order;
// empty when the system cannot list them.
std::vector<InterfaceAddress> list_interface_addresses();

// The interface addresses that are up, not loopback and IPv4, in the system's order, with
// every "Link-local" entry moved after the others.
std::vector<LocalAddress> local_addresses();

// The host name cut before its first "." (a name that begins with "." stays whole); empty
// when it cannot be read.
std::string local_host_name();

// The label of `ipv4` (a.b.c.d as a<<24 | b<<16 | c<<8 | d) on the interface `name`.
std::string address_label(uint32_t ipv4, std::string_view interface_name);
// The short form of a host name, as local_host_name gives it.
std::string short_host_name(std::string_view name);

}  // namespace halvard::adhoc
