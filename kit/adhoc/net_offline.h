#pragma once
// The offline answers of sceNetInet, sceNetApctl, sceNetResolver, sceHttp, sceSsl and
// the network and HTML viewer functions of sceUtility.

#include <cstdint>
#include <string>

namespace halvard {

class HleRegistrar;

void register_net_offline(HleRegistrar& registrar);

// Prints the "[net] " line of a function's first call; later calls print nothing.
void note_offline_call(const std::string& name);
// Dotted text "a.b.c.d" (each at most 255, nothing after) as the guest stores an IPv4
// address, first number in the lowest byte; 0xFFFFFFFF for anything else.
uint32_t parse_inet_address(const std::string& text);

// Counters, error number, noted names and the HTML viewer back at their start values.
void reset_net_offline_for_tests();

}  // namespace halvard
