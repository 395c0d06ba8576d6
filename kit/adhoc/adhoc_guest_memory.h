#pragma once
// The guest-memory checks and MAC copies the ad hoc HLE modules share.

#include <cstdint>

#include "kit/adhoc/net_address.h"
#include "runtime/guest_memory.h"

namespace halvard {

// Whether a guest pointer is set and length bytes from it lie in guest memory.
inline bool adhoc_usable(const corvane::GuestMemory& memory, uint32_t address, uint64_t length) {
    return address != 0 && memory.contains(address, length);
}

inline adhoc::Mac read_guest_mac(const corvane::GuestMemory& memory, uint32_t address) {
    adhoc::Mac mac{};
    for (uint32_t i = 0; i < mac.size(); ++i)
        mac[i] = memory.load8(address + i);
    return mac;
}

inline void write_guest_mac(corvane::GuestMemory& memory, uint32_t address, const adhoc::Mac& mac) {
    for (uint32_t i = 0; i < mac.size(); ++i)
        memory.store8(address + i, mac[i]);
}

}  // namespace halvard
