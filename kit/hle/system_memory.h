#pragma once
// System memory (SysMemUserForUser), suspend (sceSuspendForUser) and DMA (sceDmac).

#include <cstdint>

namespace halvard {

class HleRegistrar;

void register_sysmem(HleRegistrar& registrar);

// Told of every DMA copy out of VRAM while SKELDA_TRACE_FB_TEXTURES is set: the GE front
// end fills it when it is installed, to trace frame buffers read back as textures.
using VramCopyObserver = void (*)(uint32_t destination, uint32_t source, uint32_t length);
void set_vram_copy_observer(VramCopyObserver observer);

// Tests only: frees the volatile memory lock, which otherwise lives for the process.
void reset_volatile_memory_for_tests();

}  // namespace halvard
