/*
 * Turns texture state, environment text and cache contents into keys, limits and eviction lists,
 * without calling Vulkan. The level count ties much of it together: choose_levels settles it, and
 * lookup_key, content_key and texture_image_bytes each take such a count, so one draw needs the
 * same value in all of them. used_height_for_new gives a texture its first row count, and
 * used_height_after carries it on from draw to draw.
 */
#include "kit/gpu/vulkan/texture_cache.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kit/gpu/texture_decoder.h"
#include "kit/settings/env.h"

namespace halvard::gpu {

const TextureSwitches& TextureSwitches::from_environment() {
    static const TextureSwitches switches = [] {
        TextureSwitches s;
        s.sync_uploads = env_set("SYNC_UPLOADS");
        s.sync_decode = env_set("SYNC_TEXTURE_DECODE");
        s.no_buffer_reuse = env_set("NO_BUFFER_REUSE");
        s.no_lookup_cache = env_set("NO_LOOKUP_CACHE");
        s.no_mipmaps = env_set("NO_MIPMAPS");
        s.trace_white = env_set("TRACE_WHITE_TEXTURES");
        s.cache_limit = texture_cache_limit_from(env("TEXTURE_CACHE_LIMIT"));
        return s;
    }();
    return switches;
}

uint64_t level_hash(const TextureState& state, uint32_t levels) {
    if (levels < 2) return 0;
    uint64_t h = 0;
    // Level 0 lives in the state itself, so levels[i - 1] describes level i: a count of 3 reads
    // levels[0] and levels[1]. The cap at 8 keeps the index at 6 or below.
    const uint32_t last = std::min<uint32_t>(levels, 8);
    for (uint32_t i = 1; i < last; ++i) {
        const TextureLevel& l = state.levels[i - 1];
        h = (h ^ (uint64_t{l.address} << 32 | l.buffer_width)) * kFnvPrime;
        h = (h ^ (uint64_t{l.width} << 16 | l.height)) * kFnvPrime;
    }
    return h;
}

TextureLookupKey lookup_key(const TextureState& state, uint32_t levels) {
    TextureLookupKey key;
    key.address = state.address;
    key.buffer_width = state.buffer_width;
    key.size = uint32_t{state.width} << 16 | state.height;
    key.format = state.format;
    key.clut_address = state.clut_address;
    key.clut_word = state.clut_word;
    key.swizzled = state.swizzled;
    key.levels = levels;
    key.level_hash = level_hash(state, levels);
    return key;
}

uint64_t content_key(const std::vector<uint64_t>& level_keys, uint32_t levels) {
    if (level_keys.empty()) return 0;
    uint64_t c = level_keys[0];
    if (levels < 2) return c;
    // The count goes in before the level keys, which keeps a level 0 drawn alone apart from the
    // same level 0 drawn with a chain.
    c = (c ^ levels) * kFnvPrime;
    for (uint32_t i = 1; i < levels && i < level_keys.size(); ++i) c = (c ^ level_keys[i]) * kFnvPrime;
    return c;
}

uint32_t texture_cache_limit_from(const char* text) {
    if (text == nullptr) return kDefaultTextureCacheLimit;
    const char* end = text + std::strlen(text);
    uint64_t value = 0;
    const auto [at, error] = std::from_chars(text, end, value);
    // from_chars takes no sign or leading space here, and stopping short of the end rejects text
    // such as 12x. A number too big for 64 bits sets the error and gives the default too.
    if (error != std::errc() || at != end || value == 0 || value >= kDefaultTextureCacheLimit) {
        return kDefaultTextureCacheLimit;
    }
    return static_cast<uint32_t>(value);
}

std::vector<uint64_t> choose_evictions(const std::vector<std::pair<uint64_t, CachedEntry>>& entries, uint32_t limit,
                                       uint64_t budget, uint64_t new_bytes) {
    std::vector<uint64_t> chosen;
    uint64_t bytes = 0;
    for (const auto& [key, entry] : entries) bytes += entry.bytes;
    size_t left = entries.size();
    std::vector<bool> gone(entries.size(), false);
    // Reaching the limit already evicts, which leaves room for the new entry: with a limit of 3,
    // bytes to spare and stamps 5, 2 and 9, the entry stamped 2 goes and two stay. A new texture
    // larger than the whole budget empties the list, and left > 0 ends the loop.
    while (left > 0 && (left >= limit || bytes + new_bytes > budget)) {
        size_t index = 0;
        size_t best = entries.size();
        uint64_t best_stamp = 0;
        uint64_t best_key = 0;
        uint64_t best_bytes = 0;
        for (const auto& [key, entry] : entries) {
            if (!gone[index] && (best == entries.size() || entry.stamp < best_stamp)) {
                best = index;
                best_stamp = entry.stamp;
                best_key = key;
                best_bytes = entry.bytes;
            }
            ++index;
        }
        gone[best] = true;
        chosen.push_back(best_key);
        bytes -= best_bytes;
        --left;
    }
    return chosen;
}

// Pairs compare by stamp and then by key, so equal stamps come out in key order, as in
// choose_evictions.
void EvictionOrder::sort() { std::sort(order_.begin(), order_.end()); }

uint32_t highest_v(const DrawCall& call) {
    float top = 0;
    for (const Vertex& v : call.vertices) {
        if (v.v > top) top = v.v;  // NaN never wins
    }
    // The bound comes before the cast because converting a float beyond the integer's range, such
    // as infinity, is undefined.
    top = std::min(top, 512.0f);
    return static_cast<uint32_t>(top);
}

uint16_t used_height_for_new(uint32_t height, bool through, uint32_t top_v) {
    if (height != 512) return 0;
    if (!through) return 512;
    if (top_v == 0) return 0;
    return static_cast<uint16_t>(std::max<uint32_t>(top_v, 272));
}

uint16_t used_height_after(uint16_t stored, bool through, uint32_t top_v) {
    if (!through) return 512;
    // A draw reaching past the stored rows goes straight to 512: with 300 stored, a v of 310 gives
    // 512 and a v of 290 keeps 300.
    if (stored != 0) return stored < top_v ? 512 : stored;
    if (top_v == 0) return 0;
    return top_v <= 272 ? 272 : static_cast<uint16_t>(top_v);
}

uint32_t decode_worker_count(uint32_t hardware_concurrency) {
    if (hardware_concurrency <= 1) return 1;
    return std::min<uint32_t>(hardware_concurrency / 2, 3);
}

LevelChoice choose_levels(const corvane::GuestMemory& memory, const TextureState& state,
                          const std::vector<ByteRange>& targets) {
    LevelChoice choice;
    uint32_t n = sampled_level_count(state);
    if (n < 2) {
        choice.levels = n;
        return choice;
    }
    // A guest chain longer than the image can hold (a 1 x 1 texture with three 1 x 1 levels)
    // is cut to what the image holds.
    uint32_t full = 1;
    // The longer side sets the chain: 64 x 16 halves six times to reach 1, so full is 7.
    for (uint32_t m = std::max<uint32_t>(state.width, state.height); m > 1; m >>= 1) ++full;
    n = std::min(n, full);
    if (n < 2) return choice;
    for (uint32_t i = 1; i < n; ++i) {
        const char* problem = mip_level_problem(memory, state, i);
        if (problem == nullptr) {
            const TextureState level = texture_level(state, i);
            const uint64_t start = level.address & 0x1FFFFFFF;
            const uint64_t size = texture_bytes(level);
            for (const ByteRange& t : targets) {
                // Both ranges are half open, so a level that ends where a target starts does not
                // overlap it.
                if (start < t.start + t.bytes && t.start < start + size) {
                    problem = "lies in a render target";
                    break;
                }
            }
        }
        if (problem != nullptr) {
            choice.bad_level = i;
            choice.problem = problem;
            return choice;
        }
    }
    choice.levels = n;
    return choice;
}

uint64_t texture_image_bytes(uint32_t width, uint32_t height, uint32_t levels) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        // A 4 x 2 texture with 3 levels takes 32 + 8 + 4 = 44 bytes; widening to 64 bits comes
        // before the products.
        bytes += uint64_t{std::max<uint32_t>(width >> i, 1)} * std::max<uint32_t>(height >> i, 1) * 4;
    }
    return bytes;
}

}  // namespace halvard::gpu
