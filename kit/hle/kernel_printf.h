#pragma once
// The formatter of the guest's sceKernelPrintf: a small printf of its own, whose
// flags, width, precision and length are skipped.

#include <cstdint>
#include <span>
#include <string>

#include "runtime/guest_memory.h"

namespace halvard {

// The format at format_address (at most 1024 bytes) with its conversions filled
// from arguments in turn; arguments past the end of the span read as 0.
std::string format_kernel_printf(const corvane::GuestMemory& memory, uint32_t format_address,
                                 std::span<const uint32_t> arguments);

}  // namespace halvard
