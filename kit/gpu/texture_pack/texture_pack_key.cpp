/*
 * Turns a texture's state and guest bytes into the key a pack is searched by, in two stages.
 * plan_texture_pack_key settles which bytes count and fills the state part of the key without
 * hashing; texture_pack_key_of then reads those bytes, so the guest memory behind a plan must stay
 * in place until it returns. compute_texture_pack_key runs both stages at once. The stepped
 * overload must yield the same key as the plain one, so a change to the hashing belongs in both.
 * Keys also go to text and back here, and both directions must agree on digit order.
 */
#include "kit/gpu/texture_pack/texture_pack_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY  // the streaming states on the stack
#include <xxhash.h>

#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

constexpr uint32_t kTexelSeed = 0xBACD7814u;
constexpr uint32_t kClutSeed = 0xC0108888u;

// Indexed by texture.format, so a format above 10 has to be refused before the lookup. Each value
// divides 128, which keeps the 16-byte pitch unit below a whole number of texels.
constexpr uint32_t kBitsPerTexel[11] = {16, 16, 16, 32, 4, 8, 16, 32, 4, 8, 8};

uint32_t texel_hash(const uint8_t* bytes, uint32_t count, bool xxh64) {
    // Keeps the low 32 bits of the 64-bit hash, so lower has the same width in both modes.
    if (xxh64) return static_cast<uint32_t>(XXH64(bytes, count, kTexelSeed));
    return XXH32(bytes, count, kTexelSeed);
}

// A byte count times the hashed fraction, in single precision as packs were made with it.
uint32_t scaled(uint32_t count, float fraction) {
    // The product rounds to float before the cast drops its fraction: 10 bytes at 0.7f give 7,
    // where double arithmetic would give 6 and so a different key.
    return static_cast<uint32_t>(static_cast<float>(count) * fraction);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// upper with the palette part (a palette missing from memory hashes as empty).
uint64_t upper_of(const TexturePackKeyPlan& plan) {
    uint64_t upper = plan.upper;
    if (plan.indexed) {
        const uint32_t h = plan.clut ? XXH32(plan.clut, plan.clut_bytes, kClutSeed) : XXH32(nullptr, 0, kClutSeed);
        // Widening a 32-bit value leaves the upper half alone, so the palette mixes only with the
        // size bits and the address stays readable.
        upper ^= uint64_t{plan.clut_word ^ h};
    }
    return upper;
}

}  // namespace

bool plan_texture_pack_key(const corvane::GuestMemory& memory, const TextureState& texture, uint16_t used_height,
                           const TexturePackOptions& options, TexturePackKeyPlan& plan) {
    plan = TexturePackKeyPlan{};
    if (texture.format > 10 || texture.width == 0 || texture.height == 0) return false;
    const uint32_t bpp = kBitsPerTexel[texture.format];
    const uint32_t address = texture.address & 0x0FFFFFF0u;

    // Texels in 16 bytes; the pitch is rounded down to a multiple of it. At 16 bits a unit is 8
    // texels, so a buffer width of 100 becomes 96, and one below 8 becomes 0 and is raised to a
    // single unit.
    const uint32_t unit = 128 / bpp;
    uint32_t pitch = (texture.buffer_width / unit * unit) & 0x7FFu;
    if (pitch == 0) pitch = unit;

    uint32_t rows = texture.height;
    const uint64_t range_key = (uint64_t{address} << 32) | (uint64_t{texture.width} << 16) | texture.height;
    if (auto range = options.hash_ranges.find(range_key); range != options.hash_ranges.end()) {
        plan.covered_width = range->second.width;
        plan.covered_height = range->second.height;
        rows = range->second.height;
    } else {
        plan.covered_width = texture.width;
        plan.covered_height = texture.height;
        // Shortens only the hashed rows; covered_height stays 512. A used height of 0 or of 512
        // and more leaves the full height.
        if (texture.height == 512 && used_height >= 1 && used_height <= 511) rows = used_height;
    }

    float fraction = 1.0f;
    if (options.reduce_hash) {
        fraction = options.reduce_hash_value;
        // Looked up by the region actually hashed, after any narrowing: 512 wide with 272 used
        // rows gives 0x02000110.
        const uint32_t reduce_key = (plan.covered_width << 16) | rows;
        if (auto found = options.reduce_hash_ranges.find(reduce_key); found != options.reduce_hash_ranges.end())
            fraction = found->second;
        // A fraction above 1 would hash past the texture's bytes. NaN passes through clamp
        // unchanged, hence the separate test after it, since converting NaN to an integer is
        // undefined.
        fraction = std::clamp(fraction, 0.0f, 1.0f);
        if (!(fraction == fraction)) fraction = 0.0f;  // NaN from a hand-made record
    }

    plan.xxh64 = options.xxh64;
    if (plan.covered_width < pitch) {
        // Rows narrower than the pitch are hashed one by one to leave out the padding, and the
        // fraction shortens each row rather than dropping rows. At 16 bits, 480 texels in a pitch
        // of 512 give 960 bytes every 1024.
        const uint32_t row_bytes = scaled((plan.covered_width * bpp) >> 3, fraction);
        const uint32_t stride = (pitch * bpp) >> 3;
        // The last row counts without its padding, so a texture ending right at the end of memory
        // is not refused.
        const uint64_t span = uint64_t{rows - 1} * stride + row_bytes;
        plan.texels = memory.raw_pointer(address, span);
        if (!plan.texels) return false;
        plan.rows = rows;
        plan.row_bytes = row_bytes;
        plan.stride = stride;
    } else {
        // Without padding the rows form one run. A width beyond the pitch adds its excess once,
        // after the last row: 64 rows at pitch 256 and width 512 make 64 * 256 + 256 = 16640
        // texels.
        const uint64_t texels = uint64_t{rows} * pitch + (plan.covered_width - pitch);
        uint32_t count = scaled(static_cast<uint32_t>((texels * bpp) >> 3), fraction);
        // A DXT1 block takes 8 bytes. The skip comes off after the fraction, and one larger than
        // the count leaves 0 instead of wrapping.
        if (texture.format == static_cast<uint8_t>(TextureFormat::dxt1) && texture.width == 128) {
            uint64_t skip = 0;
            if (texture.height == 128) skip = uint64_t{8} * options.skip_last_dxt1_blocks_128x128;
            if (texture.height == 64) skip = uint64_t{8} * options.skip_last_dxt1_blocks_128x64;
            count = skip >= count ? 0 : static_cast<uint32_t>(count - skip);
        }
        plan.texels = memory.raw_pointer(address, count);
        if (!plan.texels) return false;
        // One block hashes as one row: (0 * 11) ^ hash is the hash.
        plan.rows = 1;
        plan.row_bytes = count;
        plan.stride = count;
    }

    uint64_t upper = options.ignore_address ? 0 : uint64_t{address} << 32;
    // The trailing zero count is log2 for a power of two; another height such as 272 gives 4. A
    // 256x128 texture gets 0x0708 here. Both sides are non-zero by now, so neither count reaches
    // 32.
    upper |= uint64_t(std::countr_zero(uint32_t{texture.height})) << 8;
    upper |= uint64_t(std::countr_zero(uint32_t{texture.width}));
    plan.upper = upper;

    if (texture.format >= 4 && texture.format <= 7) {
        plan.indexed = true;
        plan.clut_word = texture.clut_word;
        const uint32_t entry_bytes = texture.clut_format == 3 ? 4 : 2;
        // The offset lengthens the hashed palette but does not move its start: field value 2 with
        // 2-byte entries adds 64 bytes to those loaded, up to clut_max_bytes.
        const uint32_t start = ((texture.clut_word >> 16) & 0x1Fu) * 16 * entry_bytes;
        const uint32_t clut_bytes = static_cast<uint32_t>(
            std::min<uint64_t>(texture.clut_max_bytes, uint64_t{texture.clut_loaded_bytes} + start));
        plan.clut = clut_bytes ? memory.raw_pointer(texture.clut_address & 0x0FFFFFF0u, clut_bytes) : nullptr;
        // A palette missing from memory keys like an empty one rather than refusing the texture.
        plan.clut_bytes = plan.clut ? clut_bytes : 0;
    }
    return true;
}

TexturePackKey texture_pack_key_of(const TexturePackKeyPlan& plan) {
    uint32_t lower = 0;
    for (uint32_t row = 0; row < plan.rows; ++row)
        lower = (lower * 11u) ^ texel_hash(plan.texels + uint64_t{row} * plan.stride, plan.row_bytes, plan.xxh64);
    return TexturePackKey{upper_of(plan), lower};
}

namespace {

// One row's texel hash through the streaming interface, which gives the one-shot result.
template <typename State, typename Reset, typename Update, typename Digest>
uint32_t stepped_row_hash(const uint8_t* row, uint32_t bytes, const TexturePackKeySteps& steps, uint64_t& hashed,
                          uint64_t& next_step, uint64_t total, Reset reset, Update update, Digest digest) {
    State state;
    reset(&state, kTexelSeed);
    uint32_t done = 0;
    while (done < bytes) {
        // hashed and next_step carry over between rows. With 4096-byte chunks and 960-byte rows,
        // four rows make 3840, so the fifth is split into 256 and 704 bytes.
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(bytes - done, next_step - hashed));
        update(&state, row + done, take);
        done += take;
        hashed += take;
        if (hashed == next_step) {
            if (hashed < total) steps.after(steps.context, hashed);
            // Must advance even when the callback is held back at the end, or the next take would
            // be 0 and the loop would not finish.
            next_step += steps.chunk_bytes;
        }
    }
    return static_cast<uint32_t>(digest(&state));
}

}  // namespace

TexturePackKey texture_pack_key_of(const TexturePackKeyPlan& plan, const TexturePackKeySteps& steps) {
    const uint64_t total = uint64_t{plan.rows} * plan.row_bytes;
    uint64_t hashed = 0, next_step = steps.chunk_bytes;
    uint32_t lower = 0;
    for (uint32_t row = 0; row < plan.rows; ++row) {
        const uint8_t* at = plan.texels + uint64_t{row} * plan.stride;
        const uint32_t h =
            plan.xxh64 ? stepped_row_hash<XXH64_state_t>(at, plan.row_bytes, steps, hashed, next_step, total,
                                                         XXH64_reset, XXH64_update, XXH64_digest)
                       : stepped_row_hash<XXH32_state_t>(at, plan.row_bytes, steps, hashed, next_step, total,
                                                         XXH32_reset, XXH32_update, XXH32_digest);
        lower = (lower * 11u) ^ h;
    }
    return TexturePackKey{upper_of(plan), lower};
}

bool compute_texture_pack_key(const corvane::GuestMemory& memory, const TextureState& texture,
                              uint16_t used_height, const TexturePackOptions& options,
                              TexturePackKey& key, uint32_t& covered_width, uint32_t& covered_height) {
    TexturePackKeyPlan plan;
    const bool planned = plan_texture_pack_key(memory, texture, used_height, options, plan);
    // Repeats the plan's first test because a plan refused there holds zeros, and the caller's
    // covered size should then stay as it was.
    if (texture.format <= 10 && texture.width != 0 && texture.height != 0) {
        covered_width = plan.covered_width;
        covered_height = plan.covered_height;
    }
    if (!planned) return false;
    key = texture_pack_key_of(plan);
    return true;
}

std::string format_texture_pack_key(const TexturePackKey& key) {
    // By hand rather than snprintf: the dumper formats a key for every new texture on the main
    // thread, and the formatting machinery is far more code to bring into the caches.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(24, '0');
    for (int i = 0; i < 16; ++i) text[i] = kDigits[(key.upper >> (60 - 4 * i)) & 15];
    for (int i = 0; i < 8; ++i) text[16 + i] = kDigits[(key.lower >> (28 - 4 * i)) & 15];
    return text;
}

bool read_texture_pack_key(std::string_view text, TexturePackKey& key, uint32_t& level) {
    // Short text fills upper from the right, so "8a0" reads as 0x8a0; lower is read only after a
    // full 16 digits.
    if (text.empty() || hex_value(text[0]) < 0) return false;
    size_t at = 0;
    uint64_t upper = 0;
    for (; at < text.size() && at < 16 && hex_value(text[at]) >= 0; ++at)
        upper = (upper << 4) | static_cast<uint64_t>(hex_value(text[at]));
    uint32_t lower = 0;
    if (at == 16) {
        for (size_t digits = 0; at < text.size() && digits < 8 && hex_value(text[at]) >= 0; ++at, ++digits)
            lower = (lower << 4) | static_cast<uint32_t>(hex_value(text[at]));
    }
    level = 0;
    if (at < text.size() && text[at] == '_') {
        ++at;
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
        // Capped so that a long number cannot wrap round to level 0. "_-1" becomes 0xFFFFFFFF,
        // while "_-0" and a bare "_" stay 0.
        uint64_t value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'), 0xFFFFFFFFu);
        // Only level 0 is ever used, so any other number (negative included) just has to stay non-zero.
        level = static_cast<uint32_t>(value);
        if (negative && value != 0) level = 0xFFFFFFFFu;
    }
    key.upper = upper;
    key.lower = lower;
    return true;
}

bool texture_pack_trace() {
    // Initialisation of a local static is thread-safe, which matters because loader threads ask
    // too.
    static const bool on = [] {
        const char* value = halvard::env("TRACE_TEXTURE_PACK");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return on;
}

}  // namespace halvard::gpu
