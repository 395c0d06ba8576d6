#include "kit/gpu/texture_decoder.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kit/gpu/texture_rows.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

using namespace texture_rows;

// Staging and unswizzle buffers, kept per thread so that a steady stream of textures
// allocates nothing and decoding threads never share them.
struct StagingBuffers {
    std::vector<uint8_t> staging;
    std::vector<uint8_t> scratch;
};

StagingBuffers& thread_buffers() {
    thread_local StagingBuffers buffers;
    return buffers;
}

bool reuse_buffers() {
    static const bool no_reuse = env_set("NO_BUFFER_REUSE");
    return !no_reuse && !perf::alternate_off(perf::NewPath::reuse);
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

void run_texture_check(const corvane::GuestMemory& memory, const TextureState& state, size_t staging_size,
                       const std::vector<uint32_t>& decoded) {
    std::vector<uint32_t> reference(size_t{state.width} * state.height, 0xFF000000u);
    std::vector<uint8_t> staging(staging_size, 0);
    decode_texture_reference(memory, state, staging, reference);
    TextureCheck& check = texture_check();
    ++check.compared;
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

// DXT colour endpoints: red in bits 11-15, blue in bits 0-4.
void dxt_endpoint(uint32_t c, uint32_t rgb[3]) {
    rgb[0] = expand5[(c >> 11) & 0x1F];
    rgb[1] = expand6[(c >> 5) & 0x3F];
    rgb[2] = expand5[c & 0x1F];
}

bool decode_dxt(const corvane::GuestMemory& memory, const TextureState& state, std::vector<uint32_t>& out) {
    const uint32_t format = state.format;
    const uint32_t block_size = format == 8 ? 8 : 16;
    const uint32_t blocks_per_row = (uint32_t{state.width} + 3) / 4;
    const uint32_t block_rows = (uint32_t{state.height} + 3) / 4;
    for (uint32_t by = 0; by < block_rows; ++by) {
        for (uint32_t bx = 0; bx < blocks_per_row; ++bx) {
            const uint32_t at = state.address + (by * blocks_per_row + bx) * block_size;
            if (!memory.contains(at, block_size))
                return false;
            uint8_t block[16];
            memory.copy_out(at, std::span<uint8_t>(block, block_size));

            const uint32_t c0 = load_le<uint16_t>(block + 4);
            const uint32_t c1 = load_le<uint16_t>(block + 6);
            uint32_t p[4][3];
            dxt_endpoint(c0, p[0]);
            dxt_endpoint(c1, p[1]);
            const bool three_colour = format == 8 && c0 <= c1;
            for (int ch = 0; ch < 3; ++ch) {
                if (three_colour) {
                    p[2][ch] = (p[0][ch] + p[1][ch]) / 2;
                    p[3][ch] = 0;
                } else {
                    p[2][ch] = (2 * p[0][ch] + p[1][ch]) / 3;
                    p[3][ch] = (p[0][ch] + 2 * p[1][ch]) / 3;
                }
            }
            uint32_t alphas[8] = {};
            uint64_t alpha_bits = 0;
            if (format == 10) {
                const uint32_t a0 = block[14];
                const uint32_t a1 = block[15];
                alphas[0] = a0;
                alphas[1] = a1;
                for (uint32_t i = 2; i < 8; ++i) {
                    if (a0 > a1)
                        alphas[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
                    else if (i <= 5)
                        alphas[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
                    else
                        alphas[i] = i == 6 ? 0 : 255;
                }
                for (int i = 0; i < 6; ++i)
                    alpha_bits |= uint64_t{block[8 + i]} << (8 * i);
            }
            for (uint32_t r = 0; r < 4; ++r) {
                const uint32_t y = 4 * by + r;
                if (y >= state.height)
                    break;
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t x = 4 * bx + c;
                    if (x >= state.width)
                        break;
                    const uint32_t index = (block[r] >> (2 * c)) & 3;
                    uint32_t alpha;
                    if (format == 8)
                        alpha = three_colour && index == 3 ? 0 : 255;
                    else if (format == 9)
                        alpha = ((block[8 + 2 * r + c / 2] >> (4 * (c & 1))) & 0xF) * 17;
                    else
                        alpha = alphas[(alpha_bits >> (3 * (4 * r + c))) & 7];
                    out[size_t{y} * state.width + x] = rgba(p[index][0], p[index][1], p[index][2], alpha);
                }
            }
        }
    }
    return true;
}

// One texel of the plain decoder; false when its bytes pass the end of the staging bytes.
bool reference_texel(const corvane::GuestMemory& memory, const TextureState& state, const std::vector<uint8_t>& bytes,
                     uint32_t row_bytes, uint32_t x, uint32_t y, uint32_t& texel) {
    const uint32_t bits = bits_of(state.format);
    const uint64_t row = uint64_t{y} * row_bytes;
    const uint64_t first = row + uint64_t{x} * bits / 8;
    const uint64_t last = bits == 4 ? first : first + bits / 8 - 1;
    if (last >= bytes.size())
        return false;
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

bool indexed(TextureFormat format) {
    const auto value = static_cast<uint8_t>(format);
    return value >= 4 && value <= 7;
}

uint64_t texture_bytes(const TextureState& state) {
    if (state.format < 8) {
        const uint64_t stride = state.buffer_width != 0 ? state.buffer_width : state.width;
        return bits_of(state.format) * stride / 8 * state.height;
    }
    const uint64_t blocks = uint64_t{(state.height + 3u) / 4u} * ((state.width + 3u) / 4u);
    return blocks * (state.format == 8 ? 8 : 16);
}

TextureState texture_level(const TextureState& state, uint32_t level) {
    TextureState copy = state;
    if (level >= 1 && level <= 7) {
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
    return 1;
}

const char* mip_level_problem(const corvane::GuestMemory& memory, const TextureState& state, uint32_t level) {
    const TextureState l = texture_level(state, level);
    const uint32_t shift = level % 32;
    const uint32_t want_width = std::max<uint32_t>(uint32_t{state.width} >> shift, 1);
    const uint32_t want_height = std::max<uint32_t>(uint32_t{state.height} >> shift, 1);
    if (l.width != want_width || l.height != want_height)
        return "is not half the level before it";
    if (!memory.contains(l.address, texture_bytes(l)))
        return "lies outside guest memory";
    return nullptr;
}

int32_t ge_log16(float x) { return static_cast<int32_t>((std::bit_cast<uint32_t>(x) >> 19) & 0xFFF) - 2032; }

uint32_t clut_color(const corvane::GuestMemory& memory, const TextureState& state, uint32_t entry) {
    const uint32_t size = clut_entry_size(state.clut_format);
    const uint32_t at = state.clut_address + entry * size;
    return palette_color(state.clut_format, size == 2 ? memory.load16(at) : memory.load32(at));
}

void unswizzle_texture(uint8_t* bytes, size_t size, uint32_t row_bytes, uint32_t height) {
    if (row_bytes % 16 != 0 || height % 8 != 0 || row_bytes == 0 || height == 0)
        return;
    std::vector<uint8_t> fresh;
    std::vector<uint8_t>& scratch = reuse_buffers() ? thread_buffers().scratch : fresh;
    scratch.resize(size);
    std::memcpy(scratch.data(), bytes, size);
    const uint32_t blocks_per_band = row_bytes / 16;
    const uint64_t bands = height / 8;
    for (uint64_t b = 0; b < bands; ++b) {
        for (uint32_t k = 0; k < blocks_per_band; ++k) {
            const uint64_t n = b * blocks_per_band + k;
            for (uint32_t r = 0; r < 8; ++r) {
                const uint64_t from = 128 * n + 16 * r;
                const uint64_t to = (8 * b + r) * row_bytes + 16 * uint64_t{k};
                if (from + 16 > size || to + 16 > size)
                    return;
                std::memcpy(bytes + to, scratch.data() + from, 16);
            }
        }
    }
}

void decode_texture_reference(const corvane::GuestMemory& memory, const TextureState& state,
                              std::vector<uint8_t>& staging, std::vector<uint32_t>& out) {
    const uint32_t row_bytes = row_bytes_of(state);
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
    out.assign(size_t{state.width} * state.height, 0xFF000000u);
    if (state.format >= 8 && state.format <= 10)
        return decode_dxt(memory, state, out);
    if (state.format > 10)
        return false;

    const uint32_t row_bytes = row_bytes_of(state);
    const uint32_t total = row_bytes * state.height;
    if (total == 0 || !memory.contains(state.address, total))
        return false;

    StagingBuffers fresh;
    std::vector<uint8_t>& staging = reuse_buffers() ? thread_buffers().staging : fresh.staging;
    // Every byte is written below before any is read, so no zero fill is needed.
    staging.resize(total);

    static const bool no_fast = env_set("NO_FAST_TEXTURE_DECODE");
    if (no_fast) {
        decode_texture_reference(memory, state, staging, out);
        return true;
    }

    if (const uint8_t* host = memory.raw_pointer(state.address, total))
        std::memcpy(staging.data(), host, total);
    else
        for (uint32_t i = 0; i < total; ++i)
            staging[i] = memory.load8(state.address + i);
    if (state.swizzled == 1)
        unswizzle_texture(staging.data(), total, row_bytes, state.height);

    auto fetch = [&memory, &state](uint32_t entry) { return clut_color(memory, state, entry); };
    CachedPalette<decltype(fetch)> palette(fetch);
    convert_rows(staging.data(), total, state, row_bytes, palette, out.data());

    static const bool check = env_set("CHECK_TEXTURE_DECODE");
    if (check)
        run_texture_check(memory, state, total, out);
    return true;
}

}  // namespace halvard::gpu
