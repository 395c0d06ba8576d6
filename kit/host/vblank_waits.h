#pragma once
// The vblank waits and display queries of sceDisplay. Every wait is a kernel vblank wait;
// the scan line comes from the kernel's clock: 286 lines a frame, 0 to 271 visible and 272
// to 285 the blanking interval, each a 286th of the vblank period after the last vblank.

#include <cstdint>

namespace halvard {

class HleRegistrar;

inline constexpr uint32_t kLinesPerFrame = 286;
inline constexpr uint32_t kVisibleLines = 272;
// sceDisplayGetFramePerSec's answer, 59.94006 in single precision.
inline constexpr uint32_t kFramesPerSecondBits = 0x426FC29F;

// The current scan line at `now` for a frame that began at `last_vblank`; 0 for a period of 0.
uint32_t current_line(uint64_t now, uint64_t last_vblank, uint64_t period);
// Whether `now` lies within the blanking part that sceDisplayWaitVblank does not wait through.
bool in_blanking_interval(uint64_t now, uint64_t last_vblank, uint64_t period);

// sceDisplayWaitVblankStart (and ...CB), ...MultiCB, sceDisplayWaitVblank, GetFramePerSec,
// GetFrameBuf, GetCurrentHcount, IsVblank and GetVcount, in that order.
void register_vblank_waits(HleRegistrar& registrar);

}  // namespace halvard
