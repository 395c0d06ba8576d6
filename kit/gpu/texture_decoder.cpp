/*
 * Decodes a guest texture into 32-bit colours and answers the size and mipmap questions that
 * surround it. decode_texture sends formats 8 to 10 to the block decoder. For formats 0 to 7 it
 * brings the guest bytes into a staging buffer, puts swizzled blocks in linear order, then
 * converts rows, looking up a palette for the indexed formats. A second, plain decoder does the
 * same job texel by texel, either in place of the fast one or to compare results with it. Staging
 * and scratch buffers belong to the calling thread and are overwritten by its next decode.
 */
#include "kit/gpu/texture_decoder.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kit/gpu/dxt_blocks.h"
#include "kit/gpu/texture_rows.h"
#include "kit/gpu/perf_hooks.h"
#include "kit/settings/env.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

using namespace texture_rows;

// Staging and unswizzle buffers, kept per thread so that a steady stream of textures
// allocates nothing and decoding threads never share them.
struct StagingBuffers {
    std::vector<uint8_t> staging;
    // Separate from `staging` because decode_texture unswizzles the staging bytes while they are
    // in use, and the copy must not overlap them.
    std::vector<uint8_t> scratch;
};

StagingBuffers& thread_buffers() {
    thread_local StagingBuffers buffers;
    return buffers;
}

// The environment is read once, but alternate_off is asked again on later calls, so the answer may
// change between textures. Callers therefore keep an empty local vector ready to stand in for the
// thread's buffer.
bool reuse_buffers() {
    static const bool no_reuse = env_set("NO_BUFFER_REUSE");
    return !no_reuse && !alternate_off(perf::NewPath::reuse);
}

// Swizzling needs whole 16-byte by 8-row blocks; anything else is read as linear.
bool swizzle_applies(uint32_t row_bytes, uint32_t height) {
    // Zero passes both remainder tests, so it is ruled out separately.
    return row_bytes % 16 == 0 && height % 8 == 0 && row_bytes != 0 && height != 0;
}

// Moves the 16-byte rows of each block to their linear place. Every move first checks both
// ranges; the first one outside its buffer ends the unswizzling.
void unswizzle_into(const uint8_t* from, size_t from_size, uint8_t* to, size_t to_size, uint32_t row_bytes,
                    uint32_t height) {
    // The two buffers must not overlap, since rows are moved with memcpy and a block's target is
    // usually not its source.
    const uint32_t blocks_per_band = row_bytes / 16;
    const uint64_t bands = height / 8;
    for (uint64_t b = 0; b < bands; ++b) {
        for (uint32_t k = 0; k < blocks_per_band; ++k) {
            // A block is 128 bytes in a row at the source, but its rows lie `row_bytes` apart at
            // the target. With row_bytes 32 there are two blocks to a band, so b = 1, k = 1 reads
            // from 128 * 3 = 384 and writes at 8 * 32 + 16 = 272, then 304, 336 and so on.
            const uint64_t source = 128 * (b * blocks_per_band + k);
            const uint64_t target = 8 * b * row_bytes + 16 * uint64_t{k};
            for (uint32_t r = 0; r < 8; ++r) {
                const uint64_t at = target + uint64_t{r} * row_bytes;
                if (source + 16 * r + 16 > from_size || at + 16 > to_size)
                    return;
                std::memcpy(to + at, from + source + 16 * r, 16);
            }
        }
    }
}

// Process-wide counts of SKELDA_CHECK_TEXTURE_DECODE (main thread only).
struct TextureCheck {
    uint64_t compared = 0;
    uint64_t differed = 0;
};

TextureCheck& texture_check() {
    static TextureCheck check;
    return check;
}

// Decodes the texture again with the plain decoder, into buffers of its own, and compares the two
// results byte for byte. A line is printed on each difference and otherwise at every 25th
// comparison.
void run_texture_check(const corvane::GuestMemory& memory, const TextureState& state, size_t staging_size,
                       const std::vector<uint32_t>& decoded) {
    // Opaque black to begin with, because the plain decoder skips texels whose bytes pass the end
    // of staging.
    std::vector<uint32_t> reference(size_t{state.width} * state.height, 0xFF000000u);
    std::vector<uint8_t> staging(staging_size, 0);
    decode_texture_reference(memory, state, staging, reference);
    TextureCheck& check = texture_check();
    ++check.compared;
    // The sizes are compared first so that memcmp cannot read past the shorter vector.
    const bool differs = reference.size() != decoded.size() ||
                         std::memcmp(reference.data(), decoded.data(), decoded.size() * 4) != 0;
    if (differs)
        ++check.differed;
    if (differs || check.compared % 25 == 0) {
        std::printf("[texture-check] %" PRIu64 " textures compared, %" PRIu64 " differed\n", check.compared,
                    check.differed);
        std::fflush(stdout);
    }
}

// `out` must already be opaque black unless every block lies in guest memory.
bool decode_dxt(const corvane::GuestMemory& memory, const TextureState& state, const uint8_t* host,
                std::vector<uint32_t>& out) {
    const uint32_t format = state.format;
    const uint32_t block_size = format == 8 ? 8 : 16;
    // Rounded up, so a partial block at the edge counts: a width of 10 gives 3 blocks, the last
    // with 2 columns in use.
    const uint32_t blocks_per_row = (uint32_t{state.width} + 3) / 4;
    const uint32_t block_rows = (uint32_t{state.height} + 3) / 4;
    const size_t width = state.width;
    // Whole blocks of a block row at once when the texels are one host block.
    const uint32_t whole_columns = state.width / 4;
    for (uint32_t by = 0; by < block_rows; ++by) {
        const uint32_t rows = std::min<uint32_t>(4, state.height - 4 * by);
        uint32_t bx = 0;
        // Only a block row with all four texel rows goes this way. At width 10 decode_row writes
        // the first 2 blocks and the loop below finishes the third; at a multiple of 4 the loop
        // has nothing left.
        if (host != nullptr && rows == 4) {
            dxt_blocks::decode_row(host + size_t{by} * blocks_per_row * block_size, whole_columns, format,
                                   &out[size_t{4 * by} * width], width);
            bx = whole_columns;
        }
        for (; bx < blocks_per_row; ++bx) {
            const uint32_t index = by * blocks_per_row + bx;
            uint8_t copy[16];
            const uint8_t* block;
            if (host != nullptr) {
                block = host + size_t{index} * block_size;
            } else {
                const uint32_t at = state.address + index * block_size;
                if (!memory.contains(at, block_size))
                    return false;
                memory.copy_out(at, std::span<uint8_t>(copy, block_size));
                block = copy;
            }
            // Columns and rows of this block that lie inside the texture, fewer than 4 at the
            // right and bottom edges.
            const uint32_t columns = std::min<uint32_t>(4, state.width - 4 * bx);
            uint32_t* target = &out[size_t{4 * by} * width + 4 * bx];
            if (columns == 4 && rows == 4) {
                dxt_blocks::decode_block(block, format, target, width);
                continue;
            }
            // An edge block is decoded aside and only its inner part copied. Written directly, its
            // spare columns would land in the next texel row and its spare rows past the end of
            // `out`.
            uint32_t texels[16];
            dxt_blocks::decode_block(block, format, texels, 4);
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(target + r * width, texels + 4 * r, columns * 4);
        }
    }
    return true;
}

// One texel of the plain decoder; false when its bytes pass the end of the staging bytes.
bool reference_texel(const corvane::GuestMemory& memory, const TextureState& state, const std::vector<uint8_t>& bytes,
                     uint32_t row_bytes, uint32_t x, uint32_t y, uint32_t& texel) {
    const uint32_t bits = bits_of(state.format);
    const uint64_t row = uint64_t{y} * row_bytes;
    // Two 4-bit texels share a byte: x = 5 gives 5 * 4 / 8 = byte 2, and being odd it takes the
    // high four bits below.
    const uint64_t first = row + uint64_t{x} * bits / 8;
    const uint64_t last = bits == 4 ? first : first + bits / 8 - 1;
    if (last >= bytes.size())
        return false;
    // Bytes are joined lowest first. The loop runs at least once because bits / 8 is 0 for 4-bit
    // texels.
    uint32_t value = 0;
    for (uint32_t i = 0; i < std::max<uint32_t>(bits / 8, 1); ++i)
        value |= uint32_t{bytes[first + i]} << (8 * i);
    if (bits == 4)
        value = (x & 1) ? (value >> 4) & 0xF : value & 0xF;
    switch (state.format) {
    case 0: texel = color5650(value); break;
    case 1: texel = color5551(value); break;
    case 2: texel = color4444(value); break;
    case 3: texel = value; break;
    default: texel = clut_color(memory, state, clut_entry(state, value)); break;
    }
    return true;
}

}  // namespace

uint32_t bits_per_texel(TextureFormat format) { return bits_of(static_cast<uint8_t>(format)); }

// Formats 4 to 7 hold palette entry numbers in place of colours.
bool indexed(TextureFormat format) {
    const auto value = static_cast<uint8_t>(format);
    return value >= 4 && value <= 7;
}

uint64_t texture_bytes(const TextureState& state) {
    if (state.format < 8) {
        // A buffer width of 0 means that rows are as wide as the texture. At 4 bits, a buffer
        // width of 512 and a height of 256 cover 4 * 512 / 8 * 256 = 65,536 bytes.
        const uint64_t stride = state.buffer_width != 0 ? state.buffer_width : state.width;
        return bits_of(state.format) * stride / 8 * state.height;
    }
    // The buffer width plays no part here. A 10 x 10 texture of format 8 has 3 * 3 blocks of 8
    // bytes, 72 in all.
    const uint64_t blocks = uint64_t{(state.height + 3u) / 4u} * ((state.width + 3u) / 4u);
    return blocks * (state.format == 8 ? 8 : 16);
}

TextureState texture_level(const TextureState& state, uint32_t level) {
    TextureState copy = state;
    if (level >= 1 && level <= 7) {
        // levels[0] describes level 1. Format, swizzling and palette are not stored per level
        // here, so the copy keeps those of `state`.
        const TextureLevel& l = state.levels[level - 1];
        copy.address = l.address;
        copy.buffer_width = l.buffer_width;
        copy.width = l.width;
        copy.height = l.height;
    }
    return copy;
}

uint32_t sampled_level_count(const TextureState& state) {
    if (state.level_count >= 2 && (state.min_filter & 4) != 0)
        return std::min<uint32_t>(state.level_count, 8);
    // The cap of 8 is level 0 plus the seven that texture_level can select.
    return 1;
}

// The returned text is a string literal, so the caller has nothing to free.
const char* mip_level_problem(const corvane::GuestMemory& memory, const TextureState& state, uint32_t level) {
    const TextureState l = texture_level(state, level);
    const uint32_t shift = level % 32;
    // Sizes are worked out from level 0, not from the level before, and stop at 1. For a 256 x 64
    // texture level 3 must be 32 x 8, and level 7 must be 2 x 1, since 64 >> 7 is 0.
    const uint32_t want_width = std::max<uint32_t>(uint32_t{state.width} >> shift, 1);
    const uint32_t want_height = std::max<uint32_t>(uint32_t{state.height} >> shift, 1);
    if (l.width != want_width || l.height != want_height)
        return "is not half the level before it";
    if (!memory.contains(l.address, texture_bytes(l)))
        return "lies outside guest memory";
    return nullptr;
}

// The shift leaves the 8 exponent bits above 4 mantissa bits, the mask drops the sign, and 2032 is
// the exponent bias 127 times 16. So 2.0 gives 2048 - 2032 = 16 and 3.0 gives 2056 - 2032 = 24.
// Zero gives -2032.
int32_t ge_log16(float x) { return static_cast<int32_t>((std::bit_cast<uint32_t>(x) >> 19) & 0xFFF) - 2032; }

uint32_t clut_color(const corvane::GuestMemory& memory, const TextureState& state, uint32_t entry) {
    const uint32_t size = clut_entry_size(state.clut_format);
    const uint32_t at = state.clut_address + entry * size;
    return palette_color(state.clut_format, size == 2 ? memory.load16(at) : memory.load32(at));
}

void unswizzle_texture(uint8_t* bytes, size_t size, uint32_t row_bytes, uint32_t height) {
    if (!swizzle_applies(row_bytes, height))
        return;
    std::vector<uint8_t> fresh;
    std::vector<uint8_t>& scratch = reuse_buffers() ? thread_buffers().scratch : fresh;
    scratch.resize(size);
    // The whole input is copied first, because moving blocks within one buffer would overwrite
    // some not yet read. Bytes that no block covers keep their value in `bytes`.
    std::memcpy(scratch.data(), bytes, size);
    unswizzle_into(scratch.data(), size, bytes, size, row_bytes, height);
}

void unswizzle_texture_buffer(std::vector<uint8_t>& bytes, uint32_t row_bytes, uint32_t height) {
    // Only when the blocks cover every byte exactly; otherwise some bytes keep their place.
    if (!swizzle_applies(row_bytes, height) || bytes.size() != uint64_t{row_bytes} * height) {
        unswizzle_texture(bytes.data(), bytes.size(), row_bytes, height);
        return;
    }
    std::vector<uint8_t> fresh;
    std::vector<uint8_t>& scratch = reuse_buffers() ? thread_buffers().scratch : fresh;
    scratch.resize(bytes.size());
    unswizzle_into(bytes.data(), bytes.size(), scratch.data(), scratch.size(), row_bytes, height);
    // After the swap the texture lives in other storage, so pointers taken from `bytes` earlier no
    // longer point at it.
    bytes.swap(scratch);
}

void decode_texture_reference(const corvane::GuestMemory& memory, const TextureState& state,
                              std::vector<uint8_t>& staging, std::vector<uint32_t>& out) {
    const uint32_t row_bytes = row_bytes_of(state);
    // The size of `staging` decides how much is read, so the caller must size it and know that the
    // range is in guest memory.
    for (size_t i = 0; i < staging.size(); ++i)
        staging[i] = memory.load8(state.address + static_cast<uint32_t>(i));
    if (state.swizzled == 1)
        unswizzle_texture(staging.data(), staging.size(), row_bytes, state.height);
    for (uint32_t y = 0; y < state.height; ++y) {
        for (uint32_t x = 0; x < state.width; ++x) {
            uint32_t texel;
            if (reference_texel(memory, state, staging, row_bytes, x, y, texel))
                out[size_t{y} * state.width + x] = texel;
        }
    }
}

bool decode_texture(const corvane::GuestMemory& memory, const TextureState& state, std::vector<uint32_t>& out) {
    if (state.width == 0 || state.width > 1024 || state.height == 0 || state.height > 1024)
        return false;
    const size_t texels = size_t{state.width} * state.height;
    // The output is filled with opaque black only where the decoder may leave texels unwritten:
    // a resize to the size it already has writes nothing.
    auto opaque_black = [&out, texels] { out.assign(texels, 0xFF000000u); };
    if (state.format >= 8 && state.format <= 10) {
        const uint64_t blocks = uint64_t{(state.width + 3u) / 4u} * ((state.height + 3u) / 4u);
        const uint8_t* host = memory.raw_pointer(state.address, blocks * (state.format == 8 ? 8 : 16));
        // With one host view decode_dxt writes every texel. Without it, a block outside guest
        // memory stops the decoding, and the texels after it must already be black.
        if (host != nullptr)
            out.resize(texels);
        else
            opaque_black();
        return decode_dxt(memory, state, host, out);
    }
    if (state.format > 10) {
        opaque_black();
        return false;
    }

    const uint32_t row_bytes = row_bytes_of(state);
    const uint32_t total = row_bytes * state.height;
    if (total == 0 || !memory.contains(state.address, total)) {
        opaque_black();
        return false;
    }
    // Every texel is written when each row holds a whole row of texels and no palette entry
    // the fields can name lies outside guest memory (the conversion then cannot stop early).
    bool writes_all = uint64_t{row_bytes} * 8 / bits_of(state.format) >= state.width;
    if (writes_all && state.format >= 4 && state.format <= 7) {
        // The highest entry that mask and offset can form together. A mask of 0x0F with offset 2
        // gives 0x0F | 0x20 = 47, so 48 entries must be reachable.
        const uint64_t max_entry = uint64_t{state.clut_mask} | (uint64_t{state.clut_offset} << 4);
        writes_all = max_entry < 512 &&
                     memory.raw_pointer(state.clut_address, (max_entry + 1) * clut_entry_size(state.clut_format)) !=
                         nullptr;
    }
    if (writes_all)
        out.resize(texels);
    else
        opaque_black();

    // Stays empty while buffers are reused; otherwise it holds the staging bytes for this call
    // alone.
    StagingBuffers fresh;
    std::vector<uint8_t>& staging = reuse_buffers() ? thread_buffers().staging : fresh.staging;

    static const bool no_fast = env_set("NO_FAST_TEXTURE_DECODE");
    // Only the palette entries that texels use are read, so a palette partly outside guest
    // memory is found while converting: that texture is unusable, as texels outside would be.
    if (no_fast) {
        staging.resize(total);
        try {
            decode_texture_reference(memory, state, staging, out);
        } catch (const corvane::Error&) {
            return false;
        }
        return true;
    }

    static const bool check = env_set("CHECK_TEXTURE_DECODE");
    const uint8_t* host = memory.raw_pointer(state.address, total);
    if (state.format == 3 && host != nullptr && row_bytes == uint32_t{state.width} * 4) {
        // 8888 rows exactly as wide as the texture are the texels themselves: copied (and
        // unswizzled) straight into the output, without staging.
        uint8_t* texels = reinterpret_cast<uint8_t*>(out.data());
        // `total` equals the size of `out` in bytes here: 64 x 32 texels make rows of 256 bytes
        // and 8,192 bytes in all. Swizzled textures whose size does not fit whole blocks are
        // copied as linear.
        if (state.swizzled == 1 && swizzle_applies(row_bytes, state.height))
            unswizzle_into(host, total, texels, total, row_bytes, state.height);
        else
            std::memcpy(texels, host, total);
        if (check)
            run_texture_check(memory, state, total, out);
        return true;
    }

    // Every byte is written below before any is read, so no zero fill is needed.
    staging.resize(total);
    uint8_t* const bytes = staging.data();
    if (host != nullptr && state.swizzled == 1 && swizzle_applies(row_bytes, state.height)) {
        // Copy and unswizzle in one pass: the same bytes as a copy unswizzled in place.
        unswizzle_into(host, total, bytes, total, row_bytes, state.height);
    } else {
        // A range can be in guest memory and still have no one host view; it is then loaded byte
        // by byte.
        if (host != nullptr)
            std::memcpy(bytes, host, total);
        else
            for (uint32_t i = 0; i < total; ++i)
                bytes[i] = memory.load8(state.address + i);
        if (state.swizzled == 1)
            unswizzle_texture(bytes, total, row_bytes, state.height);
    }

    auto fetch = [&memory, &state](uint32_t entry) { return clut_color(memory, state, entry); };
    // Tells whether entries 0 to max_entry have one host view. The sum is done in 64 bits so that
    // adding 1 cannot wrap.
    auto reachable = [&memory, &state](uint32_t max_entry) {
        const uint64_t size = (uint64_t{max_entry} + 1) * clut_entry_size(state.clut_format);
        return memory.raw_pointer(state.clut_address, size) != nullptr;
    };
    CachedPalette<decltype(fetch), decltype(reachable)> palette(fetch, reachable);
    try {
        // If a palette read throws, texels already converted stay in `out`, and the caller learns
        // from false that the texture is unusable.
        convert_rows(bytes, total, state, row_bytes, palette, out.data());
    } catch (const corvane::Error&) {
        return false;
    }

    if (check)
        run_texture_check(memory, state, total, out);
    return true;
}

}  // namespace halvard::gpu
