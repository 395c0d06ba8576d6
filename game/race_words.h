#pragma once
// Guest places of the one supported game executable that the enhancements and test
// switches read. Every guest word here is the game's and so untrusted: tests go through
// `user_ram` and through ranges that cannot wrap.

#include <cstdint>

namespace corvane {
class GuestMemory;
}

namespace halvard::race {

inline constexpr uint32_t kUserRamStart = 0x08800000;
inline constexpr uint32_t kUserRamEnd = 0x0A000000;
// Hold user-RAM addresses while a race runs; the second is the race record.
inline constexpr uint32_t kRaceWord = 0x08A8C5F4;
inline constexpr uint32_t kRaceRecordWord = 0x08A8E960;
inline constexpr uint32_t kFrameRateFlag = 4460;  // byte: 0 at 30 fps, 1 at the full rate
inline constexpr uint32_t kFlashWord = 4476;      // set while a flash halves the frame rate

// A value in [0x08800000, 0x0A000000).
inline bool user_ram(uint32_t value) { return ((value - kUserRamStart) >> 23) <= 2; }
// [address, address + size) lies in user RAM, summed without wrapping.
inline bool user_ram_range(uint32_t address, uint32_t size) {
    return address >= kUserRamStart && uint64_t{address} + size <= kUserRamEnd;
}
// Both race words hold user-RAM addresses.
bool in_race(const corvane::GuestMemory& memory);

}  // namespace halvard::race
