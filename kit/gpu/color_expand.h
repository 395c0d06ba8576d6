#pragma once
// 5- and 6-bit colour values to 8 bits, shared by the texture and vertex decoders.

#include <cstdint>

namespace halvard::gpu {

// The truncated quotients v * 255 / 31 and v * 255 / 63 (not bit replication), as a product and
// a shift that equal them for every 5- and 6-bit value (and vectorise).
inline constexpr uint32_t expand5(uint32_t v) { return (v * 1053) >> 7; }
inline constexpr uint32_t expand6(uint32_t v) { return (v * 4145) >> 10; }
static_assert([] {
    for (uint32_t v = 0; v < 64; ++v)
        if ((v < 32 && expand5(v) != v * 255 / 31) || expand6(v) != v * 255 / 63)
            return false;
    return true;
}());

}  // namespace halvard::gpu
