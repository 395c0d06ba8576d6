#pragma once
// The texture cache's choices, pure over their inputs: the per-display-list lookup key, the
// content key of a texture with its levels, the cache limit, which textures to evict (by
// count and by bytes), the rows a 512-row texture is drawn with, and the number of decode
// workers.

#include <cstdint>
#include <utility>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// The bytes of every level of every cached texture stay within this.
inline constexpr uint64_t kTextureByteBudget = 512ull << 20;
inline constexpr uint32_t kDefaultTextureCacheLimit = 1024;

// The texture cache's switches, read once per process; the renderer keeps a copy it may change.
struct TextureSwitches {
    bool sync_uploads = false;          // SKELDA_SYNC_UPLOADS
    bool sync_decode = false;           // SKELDA_SYNC_TEXTURE_DECODE
    bool no_buffer_reuse = false;       // SKELDA_NO_BUFFER_REUSE
    bool no_lookup_cache = false;       // SKELDA_NO_LOOKUP_CACHE
    bool no_mipmaps = false;            // SKELDA_NO_MIPMAPS
    bool trace_white = false;           // SKELDA_TRACE_WHITE_TEXTURES
    uint32_t cache_limit = kDefaultTextureCacheLimit;  // SKELDA_TEXTURE_CACHE_LIMIT
    static const TextureSwitches& from_environment();
};

// What a draw's texture state is looked up by within one display list.
struct TextureLookupKey {
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint32_t size = 0;  // width << 16 | height
    uint32_t format = 0;
    uint32_t clut_address = 0;
    uint32_t clut_word = 0;
    uint8_t swizzled = 0;
    uint32_t levels = 1;
    uint64_t level_hash = 0;
    bool operator==(const TextureLookupKey&) const = default;
    auto operator<=>(const TextureLookupKey&) const = default;
};

// 0 below two levels; else FNV steps over levels 1 .. levels - 1 (address, buffer width, size).
uint64_t level_hash(const TextureState& state, uint32_t levels);
TextureLookupKey lookup_key(const TextureState& state, uint32_t levels);

// The content key of a texture drawn with `levels` levels from the keys of its levels
// (level 0 first).
uint64_t content_key(const std::vector<uint64_t>& level_keys, uint32_t levels);

// SKELDA_TEXTURE_CACHE_LIMIT: 1 .. 1023 as given; unset, 0, not a number or 1024 and more: 1024.
uint32_t texture_cache_limit_from(const char* text);

// One cached texture as the eviction sees it.
struct CachedEntry {
    uint64_t stamp = 0;
    uint64_t bytes = 0;
};
// The keys to evict, in order, before a texture of `new_bytes` is made: the least recently
// used (smallest stamp; in key order a later entry replaces the candidate only with a strictly
// smaller stamp) until fewer than `limit` entries remain and the bytes, the new texture's
// included, are within `budget`.
// `entries` are in key order.
std::vector<uint64_t> choose_evictions(const std::vector<std::pair<uint64_t, CachedEntry>>& entries, uint32_t limit,
                                       uint64_t budget, uint64_t new_bytes);

// The same order without walking the whole cache at every miss: the (stamp, key) of every
// entry sorted once and taken from the front. An entry still holds while its texture keeps
// that stamp; stamps only grow and new textures get the largest, so the first that holds is
// the least recently used of all. Taken up, it is sorted again from the cache.
class EvictionOrder {
public:
    // `fill(order)` appends the (stamp, key) of every cached texture when sorting again;
    // `holds(key, stamp)`: whether the key is still cached with that stamp. The cache is not
    // empty.
    template <class Fill, class Holds>
    uint64_t next(Fill fill, Holds holds) {
        for (;;) {
            if (next_ == order_.size()) {
                order_.clear();
                next_ = 0;
                fill(order_);
                sort();
            }
            const auto [stamp, key] = order_[next_++];
            if (holds(key, stamp)) return key;
        }
    }
    void clear() {
        order_.clear();
        next_ = 0;
    }

private:
    void sort();
    std::vector<std::pair<uint64_t, uint64_t>> order_;  // (stamp, key), ascending
    size_t next_ = 0;
};

// The largest v of a draw's vertices, clamped to [0, 512] and truncated.
uint32_t highest_v(const DrawCall& call);
// The used height of a texture made for this draw: 0 unless 512 rows high; 512 for a draw not
// in through mode; else 0 for a v of 0, at least 272.
uint16_t used_height_for_new(uint32_t height, bool through, uint32_t top_v);
// A later draw's used height for a texture whose stored value is `stored` (below 512).
uint16_t used_height_after(uint16_t stored, bool through, uint32_t top_v);

// Decode workers for a reported hardware concurrency (0 when unknown): 1 up to 1 (and 2 or 3),
// else half of it, at most 3.
uint32_t decode_worker_count(uint32_t hardware_concurrency);

// The level count a draw may use: the sampled levels, cut to what an image of the size
// holds, or 1 at the first level that cannot be used (`bad_level` and `problem` say which
// and why) because mip_level_problem names a fault or its bytes overlap one of `targets`
// (byte ranges of drawn render targets, addresses masked with 0x1FFFFFFF).
struct ByteRange {
    uint64_t start = 0;
    uint64_t bytes = 0;
};
struct LevelChoice {
    uint32_t levels = 1;
    uint32_t bad_level = 0;
    const char* problem = nullptr;
};
LevelChoice choose_levels(const corvane::GuestMemory& memory, const TextureState& state,
                          const std::vector<ByteRange>& targets);

// The image bytes of a texture of these sizes with all its levels (each level halves, at least 1).
uint64_t texture_image_bytes(uint32_t width, uint32_t height, uint32_t levels);

}  // namespace halvard::gpu
