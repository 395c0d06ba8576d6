#pragma once
// This game's extra HLE, the profile's register_extra_hle hook: a flip counter
// around the display flip that drives the frame log, the exit frame and the
// paced-from switch; the game layer's enhancements and instruments; and five
// kernel functions answered the way this game needs them.

#include <cstdint>

namespace halvard {

class HleRegistrar;

// Called once by the HLE installation, after the standard modules.
void register_skelda_hle(HleRegistrar& registrar);
// Binds the flip counter around the bound sceDisplaySetFrameBuf (taken once per process).
void wrap_flip_counter(HleRegistrar& registrar);
// SKELDA_PACED_FROM's rule for a flip count: unpaced before flip N, paced from it.
void apply_paced_from(uint64_t flip);

// PSP error of sceKernelSetVTimerHandler for an unknown timer id.
inline constexpr uint32_t error_unknown_vtimer = 0x800201C1;

}  // namespace halvard
