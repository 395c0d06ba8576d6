// The textures of draws: a part of a render target the game drew earlier, read straight from
// the GPU while guest memory shows no newer CPU writes, or guest texels decoded into a Metal
// texture, cached by a key over the texture's parameters and the content of its texels.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "game/metal/metal_backend.h"
#include "game/metal/sprite_upscale.h"
#include "kit/gpu/texture_decoder.h"
#include "kit/settings/settings.h"

namespace skelda::gpu::metal_backend {

using halvard::gpu::TextureFormat;
using halvard::gpu::TextureState;

namespace {

// The start value and multiplier of the 64-bit FNV-1a hash. Keys live only in memory for the run,
// but the same start must serve all of them for equal content to give equal keys.
constexpr uint64_t fnv_basis = 0xCBF29CE484222325ull, fnv_prime = 0x100000001B3ull;

// A bare cast without a range check; callers test the number first, as content_key does with
// format <= 10.
TextureFormat format_of(const TextureState& state) { return static_cast<TextureFormat>(state.format); }

}  // namespace

// Only the value 1 turns an option on. With `announce` the options that are off are printed;
// sprite upscale reports being on when decoded_texture first uses it.
void MetalGeBackend::read_game_options(bool announce) {
    sprite_upscale_on = halvard::settings::game_option("sprite_upscale") == 1;
    texture_detail_on = halvard::settings::game_option("texture_detail") == 1;
    if (!announce) return;
    if (!sprite_upscale_on) std::cout << "[skelda] sprite upscale: off" << std::endl;
    if (!texture_detail_on) std::cout << "[skelda] texture detail: off" << std::endl;
}

// Accepts formats 0 to 2 and 4 to 7; format 3 and all from 8 up are refused.
bool upscalable(uint32_t format) { return format <= 2 || (format >= 4 && format <= 7); }

// Continues the hash h over guest bytes. Reachable memory goes in eight bytes at a time, then the
// rest singly: 20 bytes are two words and four bytes. Memory without a direct pointer is read byte
// by byte, and a length of 0 returns h unchanged.
uint64_t hash_guest_bytes(uint64_t h, const corvane::GuestMemory& memory, uint32_t address, uint64_t length) {
    if (length == 0) return h;
    if (const uint8_t* bytes = memory.raw_pointer(address, length)) {
        uint64_t at = 0;
        for (; at + 8 <= length; at += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + at, 8);
            h = mix(h, word);
        }
        for (; at < length; ++at) h = (h ^ bytes[at]) * fnv_prime;
        return h;
    }
    // A range outside memory gets a fixed marker instead of its bytes, so the key is still defined
    // and no load is made there.
    if (!memory.contains(address, length)) return mix(h, 0xDEAD);
    for (uint64_t at = 0; at < length; ++at) h = (h ^ memory.load8(static_cast<uint32_t>(address + at))) * fnv_prime;
    return h;
}

// Hashes the parameters and texels that decide how a texture looks, level by level, then the
// palette for indexed formats. Addresses go in as well, so equal texels at two places get two
// cache entries. A new field that changes the decoding must be added here and to the identity in
// decoded_texture.
uint64_t content_key(const corvane::GuestMemory& memory, const TextureState& state, uint32_t levels) {
    uint64_t h = mix(mix(fnv_basis, uint64_t{levels} | uint64_t{state.format} << 32), state.swizzled);
    for (uint32_t i = 0; i < levels; ++i) {
        const TextureState level = halvard::gpu::texture_level(state, i);
        h = mix(mix(mix(h, level.address), uint64_t{level.width} << 16 | level.height), level.buffer_width);
        h = hash_guest_bytes(h, memory, level.address, halvard::gpu::texture_bytes(level));
    }
    // The range test has to come first: format_of would otherwise cast a number that may name no
    // format.
    if (state.format <= 10 && halvard::gpu::indexed(format_of(state))) {
        const uint32_t bits = halvard::gpu::bits_per_texel(format_of(state));
        const uint64_t entry = state.clut_format == 3 ? 4 : 2;
        h = mix(mix(h, state.clut_address), uint64_t{state.clut_shift} << 32 | uint64_t{state.clut_format} << 48 |
                                                uint64_t{state.clut_mask} << 16 | state.clut_offset);
        // In 64 bits: CLUT32 has 2^32 indices.
        const uint64_t highest = ((uint64_t{1} << bits) - 1) >> std::min<uint32_t>(state.clut_shift, 63);
        // An index cannot exceed either its shifted bits or the mask, so only palette entries
        // within reach are hashed. Eight bits with shift 0 and mask 0xFF give 256 entries; shift 4
        // or mask 0x0F gives 16. A change beyond them does not force a new decode.
        const uint64_t entries = std::min<uint64_t>(highest, state.clut_mask) + 1;
        // The offset counts in steps of 16 entries: offset 2 with 2-byte entries starts 64 bytes
        // in.
        const uint32_t start = static_cast<uint32_t>(state.clut_address + state.clut_offset * 16u * entry);
        h = hash_guest_bytes(h, memory, start, entries * entry);
    }
    return h;
}

// Looks for a drawn target that holds the texture's first texel, and returns it with that texel's
// guest position in x and y. On null, x and y may already have been written and mean nothing.
// Swizzled and indexed textures are refused, as a target is stored in plain rows of colours.
Target* MetalGeBackend::find_framebuffer_texture(const corvane::GuestMemory& memory, const TextureState& state,
                                                 uint32_t& x, uint32_t& y) {
    if (no_fb_textures || state.swizzled || state.format > 3 || state.width == 0 || state.height == 0) return nullptr;
    const uint32_t t = state.address & 0x1FFFFFFF;
    const uint32_t bits = halvard::gpu::bits_per_texel(format_of(state));
    Target* best = nullptr;
    for (auto& [key, target] : targets) {
        // Only the pixel size has to agree, so a target in one 16-bit format can be found for a
        // texture in another.
        if (!target->drawn() || bits != 8 * key.pixel_size()) continue;
        if (t < key.address || uint64_t{t} >= key.address + key.guest_bytes()) continue;
        // The rows must line up and the texture must start on a whole pixel, or one x, y could not
        // describe where it lies.
        if (state.buffer_width != key.stride || (t - key.address) % key.pixel_size() != 0) continue;
        if (best == nullptr) {
            best = target.get();
            continue;
        }
        const bool exact = key.address == t, best_exact = best->key.address == t;
        // The same preference as in drawn_target_containing: a target starting at the texture's
        // address first, then the highest stamp.
        if ((exact && !best_exact) || (exact == best_exact && target->stamp > best->stamp)) best = target.get();
    }
    if (best == nullptr) return nullptr;
    // Every snapshot word inside the texture's range must still hold: else the CPU wrote over it.
    const uint64_t end = uint64_t{t} + uint64_t{state.buffer_width} * state.height * best->key.pixel_size();
    for (size_t i = 0; i < best->guest_words.size(); ++i) {
        const uint64_t address = best->key.address + 256ull * i;
        // Words outside the texture's own rows are passed over, so a CPU write elsewhere in the
        // buffer does not cost this texture its target.
        if (address < t || address >= end) continue;
        if (!memory.contains(static_cast<uint32_t>(address), 4)) return nullptr;
        uint32_t now;
        const uint8_t* bytes = memory.raw_pointer(static_cast<uint32_t>(address), 4);
        if (bytes != nullptr) std::memcpy(&now, bytes, 4);
        else
            now = memory.load8(static_cast<uint32_t>(address)) | memory.load8(static_cast<uint32_t>(address + 1)) << 8 |
                  memory.load8(static_cast<uint32_t>(address + 2)) << 16 |
                  static_cast<uint32_t>(memory.load8(static_cast<uint32_t>(address + 3))) << 24;
        if (now != best->guest_words[i]) return nullptr;
    }
    // The offset in pixels splits into column and row: 0x8040 bytes at 4 bytes a pixel are 8,208
    // pixels, which at stride 512 is x = 16, y = 16.
    const uint32_t p = (t - best->key.address) / best->key.pixel_size();
    x = best->key.stride != 0 ? p % best->key.stride : p;
    y = best->key.stride != 0 ? p / best->key.stride : 0;
    // The target's picture covers 480x272; a start in the padding right of column 479 has no texel
    // to read.
    return (y <= 271 && x <= 479) ? best : nullptr;
}

// A draw that samples the target it draws into gets a copy, since a texture cannot be dependably
// read while it is the render attachment. Other draws read the colour texture directly.
std::shared_ptr<layer::Texture> MetalGeBackend::sample_target(Target& texture_target, const Target& draw_target) {
    if (&texture_target != &draw_target) return texture_target.color;
    if (texture_target.sample_copy == nullptr) {
        layer::TextureDescriptor d;
        d.format = layer::PixelFormat::rgba8;
        d.width = texture_target.width;
        d.height = texture_target.scale * 272;
        d.storage = layer::Storage::private_storage;
        d.shader_read = true;
        texture_target.sample_copy = device->new_texture(d);
        if (texture_target.sample_copy == nullptr) return texture_target.color;
    }
    // The stamp tells whether the target has changed since the last copy, so several draws at the
    // same stamp share one.
    if (texture_target.sample_copy_stamp != texture_target.stamp) {
        ensure_commands();
        // Metal allows one open encoder on a command buffer, so the render encoder has to end
        // before the blit. That also puts the copy after the draws recorded so far.
        end_encoder();
        auto& blit = commands->blit_encoder();
        blit.copy_texture_to_texture(texture_target.color, texture_target.sample_copy);
        blit.end();
        texture_target.sample_copy_stamp = texture_target.stamp;
        stats.target_copies += 1;
    }
    return texture_target.sample_copy;
}

// Returns how many levels may be used, all or just level 0. One bad level gives up the whole
// chain, so that drawing does not pick a level with wrong texels.
uint32_t MetalGeBackend::mip_levels(const corvane::GuestMemory& memory, const TextureState& state) {
    if (no_mipmaps) return 1;
    const uint32_t n = halvard::gpu::sampled_level_count(state);
    if (n < 2) return n;
    for (uint32_t i = 1; i < n; ++i) {
        const TextureState level = halvard::gpu::texture_level(state, i);
        const char* problem = halvard::gpu::mip_level_problem(memory, state, i);
        // A level inside a render target is refused because guest memory there need not hold what
        // the GPU has drawn.
        if (problem == nullptr && target_holding(level.address, halvard::gpu::texture_bytes(level)) != nullptr)
            problem = "lies in a render target";
        if (problem == nullptr) continue;
        // Reported once for each texture address, since the check runs again for later draws.
        if (reported_levels.insert(state.address).second)
            std::cout << "[metal] texture 0x" << std::hex << state.address << std::dec << " "
                      << halvard::gpu::texture_format_name(state.format) << " " << state.width << "x" << state.height
                      << ": level " << i << " (0x" << std::hex << level.address << std::dec << " " << level.width
                      << "x" << level.height << ") " << problem << "; drawn at level 0 alone" << std::endl;
        return 1;
    }
    return n;
}

// Hands the shader the rule for choosing a level: 1 follows the drawn size, 2 is a fixed level, 3
// comes from the slope. An unknown mode is reported and keeps rule 1. `levels` must be at least 1,
// as levels - 1 is unsigned.
void MetalGeBackend::set_level_rule(const TextureState& state, uint32_t levels, FragmentUniforms& uniforms) {
    float rule = 1.0f, bias = 0.0f;
    switch (state.level_mode) {
    case 0: break;
    case 1: rule = 2.0f, bias = static_cast<float>(state.level_bias); break;
    case 2:
        rule = 3.0f;
        // The bias counts in sixteenths of a level, so the 16 added here is one whole level.
        bias = static_cast<float>(state.level_bias + halvard::gpu::ge_log16(state.lod_slope) + 16);
        break;
    default: not_emulated("texture level mode (drawn as auto)", state.level_mode); break;
    }
    uniforms.level = {rule, bias, static_cast<float>(state.width), static_cast<float>(state.height)};
    // The highest level in sixteenths: 4 levels give 48.
    uniforms.level_range = {static_cast<float>((levels - 1) * 16), 0, 0, 0};
}

// Looks up twice: the identity leads to a content key without reading texels, and the content key
// leads to the texture. While an identity stays in content_keys its texels are not hashed again,
// so a CPU write shows only once that entry is gone. Failures return the placeholder and cache no
// texture.
std::shared_ptr<layer::Texture> MetalGeBackend::decoded_texture(const corvane::GuestMemory& memory,
                                                                const TextureState& state, uint32_t levels,
                                                                bool upscale) {
    TraceTime timed(*this, timer_texture);
    uint64_t levels_hash = 0;
    for (uint32_t k = 1; k < levels && k < 8; ++k) {
        // state.levels starts at level 1, hence k - 1. Level 0 is in the identity's own fields.
        const auto& level = state.levels[k - 1];
        levels_hash = mix(mix(levels_hash, uint64_t{level.address} << 32 | level.buffer_width),
                          uint64_t{level.width} << 16 | level.height);
    }
    const TextureIdentity identity{state.address,
                                   state.buffer_width,
                                   uint32_t{state.width} << 16 | state.height,
                                   state.format,
                                   state.clut_address,
                                   state.clut_format | state.clut_shift << 4 | state.clut_mask << 12 |
                                       state.clut_offset << 20,
                                   state.swizzled,
                                   levels,
                                   levels_hash};
    uint64_t key;
    if (auto found = content_keys.find(identity); found != content_keys.end()) {
        key = found->second;
    } else {
        key = content_key(memory, state, levels);
        content_keys.emplace(identity, key);
    }
    // Plain and upscaled forms of the same texels need separate entries, or whichever came first
    // would serve both.
    if (upscale) key = mix(key, 0x5350524954453478ull);
    if (auto hit = textures.find(key); hit != textures.end()) {
        hit->second.last_use = ++use_counter;
        return hit->second.texture;
    }
    if (!halvard::gpu::decode_texture(memory, state, decoded_texels) || decoded_texels.empty()) {
        not_emulated("texture that cannot be decoded (drawn white), format", state.format);
        return placeholder;
    }
    uint32_t width = state.width, height = state.height;
    const uint8_t* texels = reinterpret_cast<const uint8_t*>(decoded_texels.data());
    // Only textures without further levels are upscaled. The size test makes sure the upscaler
    // finds width * height texels to read.
    if (levels == 1 && upscale && decoded_texels.size() == static_cast<size_t>(width) * height) {
        const auto started = std::chrono::steady_clock::now();
        upscale_sprite(texels, width, height, upscaled_texels);
        stats.textures_upscaled += 1;
        stats.upscale_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!upscale_announced) {
            upscale_announced = true;
            std::cout << "[skelda] sprite upscale: on (game.sprite_upscale)" << std::endl;
        }
        // Has to run here, while decoded_texels and upscaled_texels both hold this sprite. It gets
        // the unscaled state and multiplies the size by 4 itself.
        if (!sprite_dump_folder.empty()) dump_sprite(memory, key, state);
        texels = upscaled_texels.data();
        // From here on the size is the enlarged one, for the cache's count as well as the texture:
        // 64x32 becomes 256x128.
        width *= 4;
        height *= 4;
    }
    // The cache counts the bytes of the whole mip chain the texture holds.
    uint64_t bytes = 0;
    // A 64x64 texture with 3 levels counts (4,096 + 1,024 + 256) * 4 = 21,504 bytes. The limit of
    // 32 keeps the shift defined, and a side does not go below 1.
    for (uint32_t i = 0; i < levels && i < 32; ++i)
        bytes += uint64_t{std::max(width >> i, 1u)} * std::max(height >> i, 1u) * 4;
    // Bounded by count and by bytes: the least recently used leave first.
    while (!textures.empty() &&
           (textures.size() >= texture_cache_entries || cached_texture_bytes + bytes > texture_cache_bytes)) {
        auto oldest = textures.begin();
        for (auto it = textures.begin(); it != textures.end(); ++it)
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        // Subtracts the count stored with the entry, the same one added on insertion, so the total
        // does not drift. Erasing gives up only the cache's reference; holders of the shared
        // pointer keep the texture.
        cached_texture_bytes -= oldest->second.bytes;
        textures.erase(oldest);
    }
    layer::TextureDescriptor d;
    d.format = layer::PixelFormat::rgba8;
    d.width = width;
    d.height = height;
    d.mipmapped = levels > 1;
    d.mip_levels = levels;
    // Shared storage lets the CPU fill the texture directly through replace_region, with no
    // staging buffer.
    d.storage = layer::Storage::shared;
    d.shader_read = true;
    auto texture = device->new_texture(d);
    if (texture == nullptr) return placeholder;
    texture->replace_region(0, 0, width, height, texels, uint64_t{width} * 4);
    // Counts the texels really decoded for the statistics, while `bytes` counts the whole chain
    // for the cache; the two differ when a level fails.
    uint64_t filled = uint64_t{width} * height * 4;
    for (uint32_t i = 1; i < levels; ++i) {
        const TextureState level = halvard::gpu::texture_level(state, i);
        if (halvard::gpu::decode_texture(memory, level, level_texels) &&
            level_texels.size() == static_cast<size_t>(level.width) * level.height) {
            // The texture's level i is half the one before; a guest level of another size
            // fills what the two share.
            texture->replace_region(i, 0, 0, level.width, level.height, level_texels.data(),
                                    uint64_t{level.width} * 4);
            stats.extra_levels_decoded += 1;
            filled += level_texels.size() * 4;
        } else {
            not_emulated("texture level that cannot be decoded (its texels undefined), format", state.format);
        }
    }
    // The lookup above missed this key, so this adds an entry and does not overwrite one whose
    // bytes are already counted.
    textures[key] = {texture, ++use_counter, bytes};
    cached_texture_bytes += bytes;
    stats.textures_decoded += 1;
    stats.decoded_bytes += filled;
    return texture;
}

}  // namespace skelda::gpu::metal_backend
