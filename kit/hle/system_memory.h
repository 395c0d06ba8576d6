#pragma once
// System memory (SysMemUserForUser), suspend (sceSuspendForUser) and DMA (sceDmac).

namespace halvard {

class HleRegistrar;

void register_sysmem(HleRegistrar& registrar);

// Tests only: frees the volatile memory lock, which otherwise lives for the process.
void reset_volatile_memory_for_tests();

}  // namespace halvard
