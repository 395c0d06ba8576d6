#pragma once
// The key a texture pack names a game texture by: a hash of the texture's bytes in guest memory
// and of its GE texture state, with the pack options that change it. Pack lookups and texture
// dumps compute it alike, so both go through compute_texture_pack_key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

struct TexturePackKey {
    uint64_t upper = 0;  // address << 32 | CLUT part ^ (log2 height << 8 | log2 width)
    uint32_t lower = 0;  // hash of the texels

    bool operator==(const TexturePackKey&) const = default;
    auto operator<=>(const TexturePackKey&) const = default;
};

struct TexturePackKeyHash {
    size_t operator()(const TexturePackKey& key) const {
        uint64_t h = key.upper * 0x9E3779B97F4A7C15ull ^ (uint64_t{key.lower} + 0x632BE59BD9B4E019ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(h ^ (h >> 32));
    }
};

struct HashRange {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct TexturePackOptions {
    bool xxh64 = true;
    bool ignore_address = false;
    bool reduce_hash = false;
    float reduce_hash_value = 0.5f;
    bool ignore_mipmap = false;
    uint32_t skip_last_dxt1_blocks_128x64 = 0;
    uint32_t skip_last_dxt1_blocks_128x128 = 0;
    // (address << 32) | (width << 16) | height → the smaller region the key covers.
    std::map<uint64_t, HashRange> hash_ranges;
    // (width << 16) | height → fraction of the texel bytes hashed.
    std::map<uint32_t, float> reduce_hash_ranges;
};

// Main thread (reads guest memory in place). False, key untouched, when the texture has no key:
// a format above 10, a zero side, or texels outside guest memory. covered_width/height are set
// before any memory is read, so they hold also when it refuses for memory.
bool compute_texture_pack_key(const corvane::GuestMemory& memory, const TextureState& texture,
                              uint16_t used_height, const TexturePackOptions& options,
                              TexturePackKey& key, uint32_t& covered_width, uint32_t& covered_height);

// What a key is made of, found before any texel is hashed: the guest bytes it hashes (rows of
// row_bytes, stride apart, inside guest memory; one block is one row) and the parts of the
// texture state and options that enter it. Equal plans over equal bytes give equal keys.
struct TexturePackKeyPlan {
    uint32_t covered_width = 0;
    uint32_t covered_height = 0;
    bool xxh64 = true;
    const uint8_t* texels = nullptr;
    uint32_t rows = 0;
    uint32_t row_bytes = 0;
    uint32_t stride = 0;
    uint64_t upper = 0;  // before the palette part
    bool indexed = false;
    uint32_t clut_word = 0;
    const uint8_t* clut = nullptr;  // null when the palette is missing from memory
    uint32_t clut_bytes = 0;
};

// Main thread. False when the texture has no key (as compute_texture_pack_key).
bool plan_texture_pack_key(const corvane::GuestMemory& memory, const TextureState& texture, uint16_t used_height,
                           const TexturePackOptions& options, TexturePackKeyPlan& plan);

// Hashes the planned bytes into the key.
TexturePackKey texture_pack_key_of(const TexturePackKeyPlan& plan);

// The same key, hashed chunk_bytes of texels at a time: each time the count of texel bytes hashed
// reaches a further multiple of chunk_bytes (short rows add up), after(context, count) runs, but
// never once all are hashed. The hash is bound by its multiplies, so a caller's loads and stores
// placed there (the dumper's pixel copy) execute alongside it.
struct TexturePackKeySteps {
    uint32_t chunk_bytes = 0;  // above 0
    void (*after)(void* context, uint64_t hashed) = nullptr;
    void* context = nullptr;
};
TexturePackKey texture_pack_key_of(const TexturePackKeyPlan& plan, const TexturePackKeySteps& steps);

// 24 lower-case hex digits: 16 of upper, 8 of lower.
std::string format_texture_pack_key(const TexturePackKey& key);

// Reads key text as textures.ini and file names write it: up to 16 hex digits of upper (the
// first character must be one), up to 8 of lower, then an optional "_" and a decimal level.
// Anything after that is ignored. False when the text does not start with a hex digit.
bool read_texture_pack_key(std::string_view text, TexturePackKey& key, uint32_t& level);

// SKELDA_TRACE_TEXTURE_PACK set to anything but "" and "0"; read once per process.
bool texture_pack_trace();

}  // namespace halvard::gpu
