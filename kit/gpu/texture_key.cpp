/*
 * Computes a 64-bit key from a texture's fields and its guest bytes, so that a changed texture can
 * be told from the one seen before. The fields go in first, then the texel bytes, then the first
 * palette word for indexed formats. Up to 65,536 bytes are normally hashed whole, in four lanes,
 * while larger textures are sampled every 256 bytes. Equal keys therefore do not prove equal
 * bytes.
 */
#include "kit/gpu/texture_key.h"

#include <cstring>

#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;

// The multiplier is odd, so for a given value two different states never merge. The order of steps
// matters.
inline uint64_t step(uint64_t h, uint64_t value) { return (h ^ value) * kPrime; }

inline uint64_t load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

// Unlike bits_per_texel, this gives a size for the block formats too: 8 bytes for 16 texels is 4
// bits each.
uint32_t key_bits(uint8_t format) {
    switch (format) {
    case 0: case 1: case 2: case 6: return 16;
    case 3: case 7: return 32;
    case 4: return 4;
    case 5: return 8;
    case 8: return 4;
    default: return 8;  // DXT3, DXT5, 11-15
    }
}

}  // namespace

uint64_t texture_key(const corvane::GuestMemory& memory, const TextureState& state) {
    static const bool sampled_keys = env_set("SAMPLED_TEXTURE_KEYS");
    uint64_t h = 0xCBF29CE484222325ull;
    h = step(h, state.address);
    h = step(h, (uint32_t{state.width} << 16) | state.height);
    h = step(h, state.format);
    h = step(h, state.buffer_width);
    h = step(h, state.swizzled);
    const bool is_indexed = state.format >= 4 && state.format <= 7;
    // Direct-colour textures leave the palette fields out, so a palette change does not alter
    // their key.
    if (is_indexed) {
        h = step(h, state.clut_address);
        h = step(h, state.clut_format);
    }

    const uint32_t n =
        static_cast<uint32_t>(uint64_t{state.width} * state.height * key_bits(state.format) / 8);
    // The 3 extra bytes cover the last sample: it may start at n - 1 and reads 4 bytes.
    if (const uint8_t* p = memory.raw_pointer(state.address, uint64_t{n} + 3)) {
        if (n > 65536 || (sampled_keys && n != 0)) {
            for (uint64_t o = 0; o < n; o += 256)
                h = step(h, load32(p + o));
        } else if (!sampled_keys) {
            // Different seeds make the same 8 bytes count differently in each lane. For n = 100,
            // three rounds take 96 bytes and the last 4 are stepped singly.
            uint64_t lanes[4] = {h, h ^ 0x9E3779B97F4A7C15ull, h ^ 0xC2B2AE3D27D4EB4Full,
                                 h ^ 0x165667B19E3779F9ull};
            const uint32_t whole = n / 32 * 32;
            for (uint32_t o = 0; o < whole; o += 32) {
                lanes[0] = step(lanes[0], load64(p + o));
                lanes[1] = step(lanes[1], load64(p + o + 8));
                lanes[2] = step(lanes[2], load64(p + o + 16));
                lanes[3] = step(lanes[3], load64(p + o + 24));
            }
            h = step(step(step(step(h, lanes[0]), lanes[1]), lanes[2]), lanes[3]);
            for (uint32_t o = whole; o < n; ++o)
                h = step(h, p[o]);
        }
    } else {
        // Without one host view even small textures are sampled, and the first word outside guest
        // memory ends the sampling.
        for (uint64_t o = 0; o < n; o += 256) {
            const uint32_t at = state.address + static_cast<uint32_t>(o);
            if (!memory.contains(at, 4))
                break;
            h = step(h, memory.load32(at));
        }
    }

    if (is_indexed && state.clut_address != 0 && memory.contains(state.clut_address, 4))
        h = step(h, memory.load32(state.clut_address));
    return h;
}

}  // namespace halvard::gpu
