#pragma once
// The sceSasCore module: the 29 functions that drive the SAS synthesiser of each guest handle
// and render one grain into a guest buffer, which the game then plays through sceAudio.

#include <cstdint>

namespace corvane {
class GuestMemory;
}

namespace halvard {

class HleRegistrar;

namespace audio {

// Renders one grain of the handle's core and writes it at address (mixing it into what the
// buffer holds when mix is set). An address that is not one mapped range drops the grain.
void sas_output(corvane::GuestMemory& memory, uint32_t handle, uint32_t address, bool mix, uint32_t left_volume,
                uint32_t right_volume);

}  // namespace audio

void register_sas(HleRegistrar& registrar);

}  // namespace halvard
