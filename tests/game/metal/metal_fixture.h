#pragma once
// A Metal backend started over the host-memory layer, with guest memory to write back into.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "game/metal/metal_backend.h"
#include "runtime/guest_memory.h"

namespace metal_test {

using skelda::gpu::metal_backend::MetalGeBackend;
using skelda::gpu::metal_backend::Target;

struct StartedBackend {
    explicit StartedBackend(uint32_t scale = 1);
    ~StartedBackend();
    // A draw (a stand-in draw: target, pass, snapshot, stamp) into that frame buffer.
    Target& draw(uint32_t address, uint32_t stride, uint32_t format);
    // Every texel of the target's colour from `pixel(x, y)` (R in the low byte), once
    // the GPU has run what was recorded.
    void paint(Target& target, const std::function<uint32_t(uint32_t, uint32_t)>& pixel);
    uint32_t texel(const Target& target, uint32_t x, uint32_t y);

    MetalGeBackend backend;
    corvane::GuestMemory memory{0x2000000};
};

// Standard output of `run`.
std::string output_of(const std::function<void()>& run);
// Occurrences of `needle` in `text`.
size_t count_of(const std::string& text, const std::string& needle);

}  // namespace metal_test
