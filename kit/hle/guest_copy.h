#pragma once
// Byte-exact copies and fills of guest memory for the HLE copy functions. They
// give the result of one guest byte access after another, in the order asked
// for, also where the ranges overlap; host pointers are used where the whole
// range lies in one region and no write watch is armed.

#include <cstdint>

#include "runtime/guest_memory.h"

namespace halvard {

enum class CopyOrder { ascending, descending };

// Throws the guest-memory error at the first byte outside guest memory.
void copy_guest_bytes(corvane::GuestMemory& memory, uint32_t destination, uint32_t source, uint32_t count,
                      CopyOrder order);
void fill_guest_bytes(corvane::GuestMemory& memory, uint32_t destination, uint8_t value, uint32_t count);

}  // namespace halvard
