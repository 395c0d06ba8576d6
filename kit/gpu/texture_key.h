#pragma once
// The texture cache's key: a 64-bit hash of a texture's state and of its bytes in guest memory.

#include <cstdint>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// Main thread. FNV-1a steps over whole words of the state, then the texel bytes in four lanes
// (textures above 64 KiB, or all with SKELDA_SAMPLED_TEXTURE_KEYS: one word every 256 bytes),
// then the first palette word. Bytes it cannot reach are left out; never fails.
uint64_t texture_key(const corvane::GuestMemory& memory, const TextureState& state);

}  // namespace halvard::gpu
