// deps: corvane
// Raw DEFLATE streams are outside input: decoding one ends with a status and
// stores nothing outside [destination, destination + capacity), however the
// stream is made. The stream ends where guest RAM ends, so reads past it are
// reads past guest memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/guest_memory.h"
#include "runtime/inflate.h"

namespace {

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kRamEnd = 0x08000000 + kRamSize;
constexpr uint32_t kDestination = 0x08100000;
constexpr uint32_t kGuard = 256;
constexpr uint8_t kSentinel = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static corvane::GuestMemory* memory = new corvane::GuestMemory(kRamSize);
    if (size < 2 || size > 0x100000)
        return 0;
    // The first two bytes choose the capacity, up to 64 KiB.
    const uint32_t capacity = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    const std::span<const uint8_t> stream(data + 2, size - 2);
    const uint32_t source = kRamEnd - static_cast<uint32_t>(stream.size());
    memory->copy_in(source, stream);
    memory->zero(kDestination - kGuard, capacity + 2 * kGuard);
    uint8_t* guard_before = memory->raw_pointer(kDestination - kGuard, kGuard);
    uint8_t* guard_after = memory->raw_pointer(kDestination + capacity, kGuard);
    for (uint32_t i = 0; i < kGuard; ++i)
        guard_before[i] = guard_after[i] = kSentinel;

    const corvane::InflateResult r = corvane::inflate_raw_deflate(*memory, kDestination, capacity, source);
    if (r.written > capacity || r.consumed > stream.size())
        std::abort();
    if (static_cast<uint32_t>(r.status) > 2)
        std::abort();
    for (uint32_t i = 0; i < kGuard; ++i)
        if (guard_before[i] != kSentinel || guard_after[i] != kSentinel)
            std::abort();
    return 0;
}
