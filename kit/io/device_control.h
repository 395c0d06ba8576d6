#pragma once
// sceIoIoctl and sceIoDevctl: the few commands a UMD game sends to a disc file,
// the disc drive's read-aheads and the memory stick's status questions; every
// other command is logged once and answered 0.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {
class Runtime;
}

namespace halvard {

namespace ioctl_command {
inline constexpr uint32_t seek = 0x01010005;
inline constexpr uint32_t first_sector = 0x01020006;
inline constexpr uint32_t size = 0x01020007;
}  // namespace ioctl_command

// The body of sceIoIoctl and sceIoIoctlAsync: a0 descriptor, a1 command, a2/a3
// input address and length, t0/t1 output address and length.
uint32_t ioctl_open_file(corvane::Runtime& runtime, const corvane::AllegrexContext& context);
// sceIoDevctl: a0 the device name's address, the rest as for ioctl.
uint32_t devctl_device(corvane::Runtime& runtime, const corvane::AllegrexContext& context);

}  // namespace halvard
