/*
 * Does guest copies and fills through host pointers where raw_pointer gives them, and otherwise
 * byte by byte through the guest accessors. With a write watch armed the accessors do all the
 * work.
 */
#include "kit/hle/guest_copy.h"

#include <cstring>

namespace halvard {

void copy_guest_bytes(corvane::GuestMemory& memory, uint32_t destination, uint32_t source, uint32_t count,
                      CopyOrder order) {
    if (count == 0)
        return;
    if (!memory.watch_armed) {
        const uint8_t* from = memory.raw_pointer(source, count);
        uint8_t* to = memory.raw_pointer(destination, count);
        if (from != nullptr && to != nullptr) {
            // Ranges that merely touch do not overlap, so memcpy may take them.
            if (to + count <= from || from + count <= to) {
                std::memcpy(to, from, count);
            } else if (order == CopyOrder::ascending) {
                // memmove would differ here: copying three bytes from 1 2 3 to one address higher
                // must leave 1 1 1 1.
                for (uint32_t i = 0; i < count; ++i)
                    to[i] = from[i];
            } else {
                // The test comes before the decrement takes effect, so the unsigned index runs
                // from count - 1 down to 0.
                for (uint32_t i = count; i-- > 0;)
                    to[i] = from[i];
            }
            return;
        }
    }
    if (order == CopyOrder::ascending) {
        for (uint32_t i = 0; i < count; ++i)
            memory.store8(destination + i, memory.load8(source + i));
    } else {
        for (uint32_t i = count; i-- > 0;)
            memory.store8(destination + i, memory.load8(source + i));
    }
}

void fill_guest_bytes(corvane::GuestMemory& memory, uint32_t destination, uint8_t value, uint32_t count) {
    if (count == 0)
        return;
    if (!memory.watch_armed) {
        if (uint8_t* to = memory.raw_pointer(destination, count)) {
            std::memset(to, value, count);
            return;
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        memory.store8(destination + i, value);
}

}  // namespace halvard
