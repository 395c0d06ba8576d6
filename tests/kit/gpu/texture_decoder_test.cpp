// Texture decoding: the colour rules, palettes, DXT blocks, swizzling, the sizes and level
// rules, and a differential run of the fast decoder, a plain decoder written here and the
// snapshot decoder over formats 0-7, and of the DXT decoders against the block rules.

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit/gpu/dxt_blocks.h"
#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_snapshot.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::decode_snapshot;
using halvard::gpu::decode_texture;
using halvard::gpu::snapshot_texture;
using halvard::gpu::TextureFormat;
using halvard::gpu::TextureSnapshot;
using halvard::gpu::TextureState;

constexpr uint32_t kRam = 32 * 1024 * 1024;
// The first address outside RAM, 0x0A000000. Tests subtract a few bytes from it to place data that
// just fits or just fails to.
constexpr uint32_t kRamEnd = 0x08000000 + kRam;
// The palette lies 1 MB below the texels, far enough apart that filling one does not disturb the
// other.
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kClut = 0x08300000;
constexpr uint32_t kMirrorEnd = 0x04200000;  // end of the first VRAM mirror: no host block across it

// The common starting point: linear texels, 32-bit palette entries and a mask that keeps eight
// index bits. A buffer width of 0 means the rows are as long as the width. Tests change single
// fields after this.
TextureState texture(uint8_t format, uint16_t width, uint16_t height, uint32_t buffer_width = 0) {
    TextureState s;
    s.address = kTexture;
    s.format = format;
    s.width = width;
    s.height = height;
    s.buffer_width = buffer_width;
    s.clut_address = kClut;
    s.clut_mask = 0xFF;
    s.clut_format = 3;
    return s;
}

std::vector<uint32_t> decoded(const corvane::GuestMemory& memory, const TextureState& s) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(decode_texture(memory, s, out));
    return out;
}

TEST(TextureDecoding, DirectColoursExpandByTruncatedQuotients) {
    corvane::GuestMemory memory(kRam);
    // Bits are scaled as v * 255 / max, rounded down: 15 * 255 / 31 = 123.4 gives 0x7B, and 32 *
    // 255 / 63 = 129.5 gives 0x81. Red comes from the low bits and lands in the low byte, so
    // 0xF800 is blue here. In format 1 the top bit alone is the alpha, either 0 or 255.
    struct Case {
        uint8_t format;
        uint16_t bits;
        uint32_t color;
    } cases[] = {
        {0, 0xF800, 0xFFFF0000u}, {0, 0x001F, 0xFF0000FFu}, {0, 0x07E0, 0xFF00FF00u},
        {0, 0x000F, 0xFF00007Bu},  // 5-bit 15: 123
        {0, 0x0400, 0xFF008100u},  // 6-bit 32: 129
        {1, 0x8000, 0xFF000000u}, {1, 0x7FFF, 0x00FFFFFFu}, {2, 0x1234, 0x11223344u},
    };
    for (const auto& c : cases) {
        memory.store16(kTexture, c.bits);
        EXPECT_EQ(decoded(memory, texture(c.format, 1, 1))[0], c.color) << int(c.format) << " " << c.bits;
    }
    memory.store32(kTexture, 0x80402010u);
    EXPECT_EQ(decoded(memory, texture(3, 1, 1))[0], 0x80402010u);
}

TEST(TextureDecoding, PaletteIndicesGoThroughShiftMaskAndOffset) {
    // Each entry holds its own number, so a decoded texel tells which entry was read.
    corvane::GuestMemory memory(kRam);
    for (uint32_t e = 0; e < 512; ++e)
        memory.store32(kClut + 4 * e, 0xE0000000u | e);
    // 0x5A >> 4 is 5, the mask keeps 5, and offset 2 stands for 2 * 16 = 32, so entry 5 | 32 = 37
    // = 0x25 is read.
    auto s = texture(5, 1, 1);
    s.clut_shift = 4;
    s.clut_mask = 0x0F;
    s.clut_offset = 2;
    memory.store8(kTexture, 0x5A);
    EXPECT_EQ(decoded(memory, s)[0], 0xE0000025u);

    // CLUT4: the even texel in the low nibble.
    memory.store8(kTexture, 0x21);
    EXPECT_EQ(decoded(memory, texture(4, 2, 1)), (std::vector<uint32_t>{0xE0000001u, 0xE0000002u}));

    // 16-bit palette entries are converted by the palette format.
    memory.store16(kClut + 2 * 3, 0x1234);
    s = texture(6, 1, 1);
    s.clut_format = 2;
    memory.store16(kTexture, 3);
    EXPECT_EQ(decoded(memory, s)[0], 0x11223344u);

    // Entries that no texel uses may lie outside guest memory: only used ones are read.
    for (uint8_t format : {4, 5}) {
        s = texture(format, 32, 32);
        // Eight 4-byte entries fit before the end of RAM. The texels written use entries 3 and 7,
        // or entry 6, so a decoder that loaded the whole palette up front would fail on a texture
        // that is usable.
        s.clut_address = kRamEnd - 32;  // entries 0 to 7 only
        for (uint32_t i = 0; i < 512; ++i)
            memory.store8(kTexture + i, static_cast<uint8_t>(format == 4 ? 0x73 : 6));
        std::vector<uint32_t> out;
        ASSERT_TRUE(decode_texture(memory, s, out)) << int(format);
        EXPECT_EQ(out[0], memory.load32(kRamEnd - 32 + 4 * (format == 4 ? 3 : 6)));
    }

    // A used palette entry outside guest memory makes the texture unusable, as texels
    // outside do; it never ends the run.
    s = texture(7, 1, 1);
    // Only entries 0 and 1 fit in the last 8 bytes, and the texel asks for entry 2, which starts
    // exactly at the end of RAM.
    s.clut_address = kRamEnd - 8;
    memory.store32(kTexture, 2);
    std::vector<uint32_t> out;
    EXPECT_FALSE(decode_texture(memory, s, out));
    s.clut_address = 0xFFFFFFF0u;
    EXPECT_FALSE(decode_texture(memory, s, out));
}

// A DXT block: colour indices, two 565 endpoints (red in the high bits), then the alpha part.
void put_block(corvane::GuestMemory& memory, uint32_t at, uint32_t indices, uint16_t c0, uint16_t c1,
               uint64_t alpha = 0) {
    // All 16 bytes are written even for DXT1, whose blocks are 8 bytes long. The alpha goes in low
    // byte first: for DXT5 its low 48 bits are the indices, and bits 48 and 56 start the two end
    // values a0 and a1.
    memory.store32(at, indices);
    memory.store16(at + 4, c0);
    memory.store16(at + 6, c1);
    for (int i = 0; i < 8; ++i)
        memory.store8(at + 8 + i, static_cast<uint8_t>(alpha >> (8 * i)));
}

TEST(TextureDecoding, DxtBlocksAndTheirModes) {
    corvane::GuestMemory memory(kRam);
    // DXT1 with equal endpoints: three-colour mode; index 2 the colour, index 3 transparent.
    put_block(memory, kTexture, 2 | (3 << 2), 0xF800, 0xF800);
    auto out = decoded(memory, texture(8, 4, 4));
    // DXT endpoints have red in their high bits, the reverse of texture format 0: 0xF800 is red
    // here and blue there. The output keeps red in the low byte in both cases.
    EXPECT_EQ(out[0], 0xFF0000FFu);
    EXPECT_EQ(out[1], 0x00000000u);

    // Four-colour mode: thirds per channel. Red 255 and blue 255 endpoints.
    put_block(memory, kTexture, 0xE4, 0xF800, 0x001F);  // row 0: indices 0, 1, 2, 3
    out = decoded(memory, texture(8, 4, 4));
    EXPECT_EQ(out[0], 0xFF0000FFu);
    EXPECT_EQ(out[1], 0xFFFF0000u);
    // Index 2 is two thirds of the first endpoint and one third of the second: red 2 * 255 / 3 =
    // 170 = 0xAA, blue 255 / 3 = 85 = 0x55. Index 3 swaps the weights.
    EXPECT_EQ(out[2], 0xFF5500AAu);
    EXPECT_EQ(out[3], 0xFFAA0055u);

    // DXT3: 4-bit alphas, the lower column in the low nibble.
    put_block(memory, kTexture, 0, 0xFFFF, 0, 0x21 | (0x43 << 8));
    out = decoded(memory, texture(9, 4, 4));
    EXPECT_EQ(out[0] >> 24, 0x11u);
    EXPECT_EQ(out[1] >> 24, 0x22u);
    EXPECT_EQ(out[3] >> 24, 0x44u);

    // DXT5: a0 = 0, a1 = 255 is the six-value mode; a0 = 255, a1 = 0 the eight-value mode.
    const uint64_t indices = 6 | (7 << 3) | (2 << 6);
    put_block(memory, kTexture, 0, 0xFFFF, 0, indices | (uint64_t{0} << 48) | (uint64_t{255} << 56));
    out = decoded(memory, texture(10, 4, 4));
    EXPECT_EQ(out[0] >> 24, 0u);
    EXPECT_EQ(out[1] >> 24, 255u);
    EXPECT_EQ(out[2] >> 24, 51u);  // (4 x 0 + 1 x 255) / 5
    put_block(memory, kTexture, 0, 0xFFFF, 0, indices | (uint64_t{255} << 48));
    out = decoded(memory, texture(10, 4, 4));
    EXPECT_EQ(out[1] >> 24, 36u);  // 255 / 7
    EXPECT_EQ(out[2] >> 24, 218u);  // 6 x 255 / 7

    // A 3 x 3 texture is one block: column 3 and row 3 are dropped.
    put_block(memory, kTexture, 0x00240000, 0xF800, 0x001F);  // row 2: indices 0, 1, 2
    out = decoded(memory, texture(8, 3, 3));
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[7], 0xFFFF0000u);
    EXPECT_EQ(out[8], 0xFF5500AAu);

    // A block outside guest memory: false, the blocks before it kept.
    auto s = texture(8, 8, 4);
    s.address = kRamEnd - 8;
    memory.store32(s.address, 0);
    memory.store16(s.address + 4, 0xF800);
    memory.store16(s.address + 6, 0xF800);
    EXPECT_FALSE(decode_texture(memory, s, out));
    EXPECT_EQ(out[0], 0xFF0000FFu);
    EXPECT_EQ(out[4], 0xFF000000u);
}

TEST(TextureDecoding, SwizzledBlocksAndRowRules) {
    corvane::GuestMemory memory(kRam);
    // Each 32-bit texel holds its position in memory, so a decoded value shows where it was read
    // from.
    for (uint32_t i = 0; i < 256; ++i)
        memory.store32(kTexture + 4 * i, i);
    // 8888, 4 wide (16 bytes a row) and 8 high: one block, unchanged.
    auto s = texture(3, 4, 8);
    s.swizzled = 1;
    auto out = decoded(memory, s);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(out[i], i);
    // 8 wide: the second block's first row holds texels 4-7 of row 0.
    s.width = 8;
    out = decoded(memory, s);
    EXPECT_EQ(out[3], 3u);
    EXPECT_EQ(out[4], 32u);
    EXPECT_EQ(out[8], 4u);  // row 1 begins with the first block's second row
    // 4 high: not a whole band, read as linear.
    s.height = 4;
    out = decoded(memory, s);
    EXPECT_EQ(out[4], 4u);

    // A buffer width below the width: rows run into the next one and the last ends early.
    s = texture(0, 4, 2, 2);
    for (uint32_t i = 0; i < 4; ++i)
        memory.store16(kTexture + 2 * i, 0x001F);
    out = decoded(memory, s);
    EXPECT_EQ(out, (std::vector<uint32_t>{0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu,
                                          0xFF0000FFu, 0xFF000000u, 0xFF000000u}));
}

TEST(TextureDecoding, RefusalsLeaveOrBlackenTheOutput) {
    corvane::GuestMemory memory(kRam);
    // The odd size and the value 7 show whether a refusal touched the output. Sizes out of range
    // leave it alone, while an unknown format resizes it to the texture's 4 texels and fills them
    // with opaque black.
    std::vector<uint32_t> out(3, 7u);
    EXPECT_FALSE(decode_texture(memory, texture(3, 1025, 1), out));
    EXPECT_EQ(out, (std::vector<uint32_t>{7u, 7u, 7u}));
    EXPECT_FALSE(decode_texture(memory, texture(3, 1, 0), out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(decode_texture(memory, texture(12, 2, 2), out));
    EXPECT_EQ(out, std::vector<uint32_t>(4, 0xFF000000u));
    // CLUT4 one texel wide: zero row bytes.
    EXPECT_FALSE(decode_texture(memory, texture(4, 1, 4), out));
    // The texture needs 4 * 4 * 4 = 64 bytes, and 60 are left before the end of RAM.
    auto s = texture(3, 4, 4);
    s.address = kRamEnd - 60;
    EXPECT_FALSE(decode_texture(memory, s, out));
}

TEST(TextureRules, SizesLevelsAndLogarithm) {
    using halvard::gpu::bits_per_texel;
    using halvard::gpu::indexed;
    using halvard::gpu::texture_bytes;
    const uint32_t bits[] = {16, 16, 16, 32, 4, 8, 16, 32, 0, 0, 0, 0};
    for (uint8_t f = 0; f < 12; ++f) {
        EXPECT_EQ(bits_per_texel(static_cast<TextureFormat>(f)), bits[f]) << int(f);
        EXPECT_EQ(indexed(static_cast<TextureFormat>(f)), f >= 4 && f <= 7) << int(f);
    }
    // 256 * 256 texels at 4 bits are 32768 bytes. DXT sizes count whole blocks: 3 by 5 texels take
    // one block across and two down, 2 * 8 = 16 bytes. Linear formats count the buffer width, so 5
    // * 4 * 2 = 40.
    EXPECT_EQ(texture_bytes(texture(4, 256, 256, 256)), 32768u);
    EXPECT_EQ(texture_bytes(texture(8, 64, 64)), 2048u);
    EXPECT_EQ(texture_bytes(texture(10, 64, 64)), 4096u);
    EXPECT_EQ(texture_bytes(texture(8, 3, 5)), 16u);
    EXPECT_EQ(texture_bytes(texture(0, 4, 4, 5)), 40u);

    auto s = texture(3, 256, 128);
    s.level_count = 4;
    // With this filter just the base level is sampled, whatever level_count says. With filter 5
    // the count applies.
    s.min_filter = 1;
    EXPECT_EQ(halvard::gpu::sampled_level_count(s), 1u);
    s.min_filter = 5;
    EXPECT_EQ(halvard::gpu::sampled_level_count(s), 4u);
    s.level_count = 1;
    EXPECT_EQ(halvard::gpu::sampled_level_count(s), 1u);

    corvane::GuestMemory memory(kRam);
    // levels[0] describes level 1, since the base level lies in the state itself. The base is 256
    // by 128, so level 1 has to be 128 by 64, and a height of 128 is refused.
    s.levels[0] = {kTexture + 0x20000, 128, 128, 128};
    EXPECT_STREQ(halvard::gpu::mip_level_problem(memory, s, 1), "is not half the level before it");
    s.levels[0].height = 64;
    EXPECT_EQ(halvard::gpu::mip_level_problem(memory, s, 1), nullptr);
    EXPECT_EQ(halvard::gpu::texture_level(s, 1).width, 128);
    EXPECT_EQ(halvard::gpu::texture_level(s, 1).address, kTexture + 0x20000);
    EXPECT_EQ(halvard::gpu::texture_level(s, 0).address, kTexture);
    // Level 1 needs 128 * 64 * 4 = 32768 bytes, and only 100 remain.
    s.levels[0].address = kRamEnd - 100;
    EXPECT_STREQ(halvard::gpu::mip_level_problem(memory, s, 1), "lies outside guest memory");
    // Level 3 of a 4 by 4 texture: halving gives 2, then 1, then 1 again instead of 0.
    auto small = texture(3, 4, 4);
    small.levels[2] = {kTexture, 4, 1, 1};  // sizes never go below 1
    EXPECT_EQ(halvard::gpu::mip_level_problem(memory, small, 3), nullptr);

    // Sixteenths of a base-2 logarithm, straight between powers of two and not a true logarithm:
    // 1.5 gives 8, where 16 * log2(1.5) would be about 9.4. The sign is ignored, so -2 gives the
    // same as 2.
    const std::pair<float, int32_t> logs[] = {{1.0f, 0}, {2.0f, 16}, {1.5f, 8}, {0.5f, -16}, {-2.0f, 16}};
    for (const auto& [x, log] : logs)
        EXPECT_EQ(halvard::gpu::ge_log16(x), log) << x;
}

// ---- Differential: fast decoder, plain decoder, snapshot decoder ----

uint32_t expand(uint32_t v, uint32_t bits) {
    // For 4 bits v * 17 equals v * 255 / 15 exactly. Wider channels round down, as the decoders
    // under test must.
    return bits == 4 ? v * 17 : bits == 1 ? (v ? 255 : 0) : v * 255 / ((1u << bits) - 1);
}

// Formats 0 to 2 are the 16-bit ones, and the rest are taken as whole 32-bit colours. Palette
// entries use the same numbering, so this serves both texels and entries.
uint32_t plain_colour(uint32_t format, uint32_t c) {
    switch (format) {
    case 0: return expand(c & 31, 5) | expand((c >> 5) & 63, 6) << 8 | expand(c >> 11 & 31, 5) << 16 | 0xFF000000u;
    case 1:
        return expand(c & 31, 5) | expand((c >> 5) & 31, 5) << 8 | expand(c >> 10 & 31, 5) << 16 |
               expand(c >> 15 & 1, 1) << 24;
    case 2: return expand(c & 15, 4) | expand(c >> 4 & 15, 4) << 8 | expand(c >> 8 & 15, 4) << 16 | expand(c >> 12 & 15, 4) << 24;
    default: return c;
    }
}

// Written from the layout rules alone: where every linear byte lies in the swizzled bytes,
// then texel by texel.
std::vector<uint32_t> plain_decode(const corvane::GuestMemory& memory, const TextureState& s) {
    const uint32_t bits = s.format == 4 ? 4 : s.format == 5 ? 8 : (s.format == 3 || s.format == 7) ? 32 : 16;
    // Rounded down to whole bytes: three 4-bit texels make a row of 1 byte, and one makes a row of
    // 0, which the decoders refuse.
    const uint32_t row = bits * (s.buffer_width ? s.buffer_width : s.width) / 8;
    const uint32_t total = row * s.height;
    // Blocks are 16 bytes wide and 8 rows high. If the rows or the height do not divide evenly,
    // the texture is read as linear despite its flag.
    const bool swizzle = s.swizzled && row % 16 == 0 && s.height % 8 == 0;
    auto byte_at = [&](uint32_t linear) {
        uint32_t at = linear;
        if (swizzle) {
            const uint32_t y = linear / row, xb = linear % row;
            // The block number times 128, then the row inside the block, then the byte inside that
            // row. With rows of 32 bytes, linear byte 48 is row 1, byte 16: block 1, second row,
            // so 128 + 16 = 144.
            at = ((y / 8) * (row / 16) + xb / 16) * 128 + 16 * (y % 8) + xb % 16;
        }
        return uint32_t{memory.load8(s.address + at)};
    };
    // Texels that start or end past the texture's bytes keep this opaque black, because the loop
    // skips them.
    std::vector<uint32_t> out(size_t{s.width} * s.height, 0xFF000000u);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint32_t first = y * row + x * bits / 8;
            const uint32_t n = bits == 4 ? 1 : bits / 8;
            // The limit is the end of the whole texture, not of the row, so a width above the
            // buffer width reads on into the next row.
            if (first + n > total)
                continue;
            uint32_t v = 0;
            for (uint32_t i = 0; i < n; ++i)
                v |= byte_at(first + i) << (8 * i);
            if (bits == 4)
                v = x % 2 ? v >> 4 : v & 15;
            if (s.format < 4) {
                out[y * s.width + x] = plain_colour(s.format, v);
                continue;
            }
            // The offset is combined with OR and not added. The largest result is 0xFF | (31 << 4)
            // = 511, so 512 entries of 4 bytes cover whatever index the cases can produce.
            const uint32_t e = ((v >> s.clut_shift) & s.clut_mask) | (s.clut_offset << 4);
            out[y * s.width + x] = s.clut_format < 3 ? plain_colour(s.clut_format, memory.load16(s.clut_address + 2 * e))
                                                     : memory.load32(s.clut_address + 4 * e);
        }
    return out;
}

std::vector<TextureState> differential_cases(std::mt19937& rng) {
    std::vector<TextureState> cases;
    const uint16_t widths[] = {1, 2, 4, 8, 16, 32, 64, 128, 512};
    const uint16_t heights[] = {1, 3, 8, 16, 64};
    for (uint8_t format = 0; format < 8; ++format)
        for (uint8_t swizzled = 0; swizzled < 2; ++swizzled)
            for (uint16_t w : widths)
                for (uint16_t h : heights) {
                    if (uint32_t{w} * h > 512 * 64)
                        continue;
                    // Odd and smaller buffer widths, and one whose rows are whole 16-byte blocks.
                    const uint32_t buffer_widths[] = {0, w, w + 1u, w + 3u, w > 1 ? w - 1u : 1u, (w + 127u) / 128 * 128};
                    for (uint32_t bw : buffer_widths) {
                        auto s = texture(format, w, h, bw);
                        s.swizzled = swizzled;
                        // These values continue the generator that filled the memory, so the order
                        // of the calls on rng decides which cases are run.
                        s.clut_format = rng() % 4;
                        s.clut_shift = rng() % 32;
                        s.clut_mask = rng() % 256;
                        s.clut_offset = rng() % 32;
                        cases.push_back(s);
                    }
                }
    return cases;
}

void fill_random(corvane::GuestMemory& memory, std::mt19937& rng, uint32_t address, uint32_t length) {
    // Whole 32-bit words are stored, so a length that is not a multiple of 4 would be rounded up.
    for (uint32_t i = 0; i < length; i += 4)
        memory.store32(address + i, rng());
}

TEST(TextureDifferential, FastPlainAndSnapshotDecodersAgree) {
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(42);
    // The largest texture has a buffer width of 515 texels: 515 * 4 * 64 = 131840 bytes, about
    // half of what is filled. The palette gets 512 entries of 4 bytes, the most an index can
    // reach.
    fill_random(memory, rng, kTexture, 0x40000);
    fill_random(memory, rng, kClut, 2048);
    int failures = 0;
    for (const auto& s : differential_cases(rng)) {
        const auto expected = plain_decode(memory, s);
        // A reused output of the right size holding stale texels: every texel must be written.
        std::vector<uint32_t> fast(size_t{s.width} * s.height, 0x5A5A5A5Au), from_snapshot;
        const bool ok = decode_texture(memory, s, fast);
        TextureSnapshot snapshot;
        const bool snapped = snapshot_texture(memory, s, snapshot);
        const uint32_t row_bytes = (s.format == 4 ? 4 : s.format == 5 ? 8 : (s.format == 3 || s.format == 7) ? 32 : 16) *
                                   (s.buffer_width ? s.buffer_width : s.width) / 8;
        // The only refusal expected is a row of zero bytes, which happens when a 4-bit texture has
        // a buffer one texel wide. Such cases have nothing to compare and are skipped.
        EXPECT_EQ(ok, row_bytes != 0);
        EXPECT_EQ(snapped, row_bytes != 0);
        if (!ok || !snapped)
            continue;
        // The snapshot is decoded without being given the guest memory, so the texels and palette
        // it needs must have been captured before.
        decode_snapshot(snapshot, from_snapshot);
        // failures counts each mismatch, but only the first ten are printed. The check after the
        // loop reports the total.
        if ((fast != expected || from_snapshot != expected) && ++failures <= 10)
            ADD_FAILURE() << "format " << int(s.format) << " swizzled " << int(s.swizzled) << " " << s.width << "x"
                          << s.height << " buffer width " << s.buffer_width << (fast != expected ? " fast" : "")
                          << (from_snapshot != expected ? " snapshot" : "");
    }
    EXPECT_EQ(failures, 0);
}

TEST(TextureDifferential, DxtTexturesWriteEveryTexelOfAReusedOutput) {
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(9);
    fill_random(memory, rng, kTexture, 0x10000);
    for (uint8_t format : {8, 9, 10})
        for (uint16_t w : {1, 4, 13, 64})
            for (uint16_t h : {1, 3, 9, 64}) {
                const auto s = texture(format, w, h);
                // One output starts empty and the other holds stale texels. A texel the decoder
                // skipped, say in the cut-off blocks of a 13 by 9 texture, would keep 0x5A5A5A5A
                // and make them differ.
                std::vector<uint32_t> fresh, stale(size_t{w} * h, 0x5A5A5A5Au);
                ASSERT_TRUE(decode_texture(memory, s, fresh));
                ASSERT_TRUE(decode_texture(memory, s, stale));
                EXPECT_EQ(fresh, stale) << int(format) << " " << w << "x" << h;
            }
}

TEST(TextureDifferential, TexelsWithoutOneHostBlockAreCopiedByteByByte) {
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(5);
    for (uint8_t format : {0, 3, 4, 5}) {
        auto s = texture(format, 64, 16);
        s.swizzled = 1;
        // The texture starts 256 bytes before the boundary. Even at 4 bits, 64 by 16 texels take
        // 512 bytes, so each of the formats crosses it.
        s.address = kMirrorEnd - 256;
        fill_random(memory, rng, s.address, 4096);
        fill_random(memory, rng, kClut, 2048);
        std::vector<uint32_t> out;
        ASSERT_TRUE(decode_texture(memory, s, out));
        EXPECT_EQ(out, plain_decode(memory, s)) << int(format);
        TextureSnapshot snapshot;
        EXPECT_FALSE(snapshot_texture(memory, s, snapshot));  // not one host block
    }
}

// One DXT texel from the block rules alone: endpoints, the two colour modes, the alphas.
uint32_t plain_dxt_texel(const uint8_t* block, uint32_t format, uint32_t c, uint32_t r) {
    // The block starts with one byte of colour indices for each row, then two little-endian
    // endpoints in bytes 4 to 7. The 16-byte formats follow with their alphas from byte 8.
    const uint32_t c0 = block[4] | block[5] << 8, c1 = block[6] | block[7] << 8;
    auto channels = [](uint32_t v, uint32_t out[3]) {
        out[0] = expand(v >> 11, 5);
        out[1] = expand((v >> 5) & 63, 6);
        out[2] = expand(v & 31, 5);
    };
    uint32_t p0[3], p1[3];
    channels(c0, p0);
    channels(c1, p1);
    // Only DXT1 has the three-colour mode, chosen when the first endpoint is not above the second.
    // The other formats use four colours whatever the order.
    const bool three = format == 8 && c0 <= c1;
    const uint32_t index = (block[r] >> (2 * c)) & 3;
    uint32_t rgb[3];
    for (int ch = 0; ch < 3; ++ch) {
        // All four colours are worked out and one is picked. In the three-colour mode index 2 is
        // the average and index 3 is black, whose alpha is cleared below.
        const uint32_t values[4] = {p0[ch], p1[ch], three ? (p0[ch] + p1[ch]) / 2 : (2 * p0[ch] + p1[ch]) / 3,
                                    three ? 0 : (p0[ch] + 2 * p1[ch]) / 3};
        rgb[ch] = values[index];
    }
    uint32_t alpha = 255;
    if (format == 8 && three && index == 3)
        alpha = 0;
    if (format == 9)
        alpha = ((block[8 + 2 * r + c / 2] >> (4 * (c % 2))) & 15) * 17;
    if (format == 10) {
        // Six bytes make a 48-bit number with 3 bits for each texel, row by row: column 1 of row 2
        // is texel 9, at bit 27. The two end values follow in bytes 14 and 15.
        uint64_t bits = 0;
        for (int i = 0; i < 6; ++i)
            bits |= uint64_t{block[8 + i]} << (8 * i);
        const uint32_t i = (bits >> (3 * (4 * r + c))) & 7;
        const uint32_t a0 = block[14], a1 = block[15];
        if (i == 0)
            alpha = a0;
        else if (i == 1)
            alpha = a1;
        else if (a0 > a1)
            alpha = ((8 - i) * a0 + (i - 1) * a1) / 7;
        else
            alpha = i <= 5 ? ((6 - i) * a0 + (i - 1) * a1) / 5 : i == 6 ? 0 : 255;
    }
    return rgb[0] | rgb[1] << 8 | rgb[2] << 16 | alpha << 24;
}

// Random blocks, with equal and ordered endpoints and DXT5 alphas in both orders, over sizes
// with and without partial blocks: decode_texture, the portable block decoder and the wide
// one (where the processor has it) each against the rules.
TEST(TextureDifferential, DxtDecodersAgreeWithTheBlockRules) {
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(31);
    // These bytes are also kept outside guest memory, so the expected texels are worked out from
    // the source and not from what the decoder read.
    std::vector<uint8_t> bytes(0x8000);
    for (size_t at = 0; at < bytes.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            bytes[at + i] = static_cast<uint8_t>(rng());
        // Random endpoints are almost never equal, so a quarter of the steps make them so. Steps
        // are 8 bytes, so for the 16-byte formats every second one falls on the alpha half, where
        // bytes 6 and 7 are the DXT5 end values.
        switch (rng() % 4) {
        case 0: bytes[at + 6] = bytes[at + 4], bytes[at + 7] = bytes[at + 5]; break;  // equal endpoints
        case 1: bytes[at + 6] = 0, bytes[at + 7] = 0; break;
        default: break;
        }
    }
    memory.copy_in(kTexture, bytes);
    int failures = 0;
    for (uint8_t format : {8, 9, 10})
        for (uint16_t w : {1, 4, 7, 8, 64, 100})
            for (uint16_t h : {1, 4, 6, 64}) {
                const auto s = texture(format, w, h);
                std::vector<uint32_t> out;
                ASSERT_TRUE(decode_texture(memory, s, out));
                // Partial blocks at the right edge still take a whole block, so rows are rounded
                // up: 100 texels are 25 blocks. Texel (5, 9) then lies in block 2 * 25 + 1 = 51.
                const uint32_t size = format == 8 ? 8 : 16, per_row = (w + 3u) / 4;
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint8_t* block = bytes.data() + size_t{(y / 4) * per_row + x / 4} * size;
                        const uint32_t want = plain_dxt_texel(block, format, x % 4, y % 4);
                        if (out[size_t{y} * w + x] != want && ++failures <= 10)
                            ADD_FAILURE() << "format " << int(format) << " " << w << "x" << h << " texel " << x << ","
                                          << y << ": 0x" << std::hex << out[size_t{y} * w + x] << " not 0x" << want;
                    }
            }
    // Each block decoder over many blocks of each format, side by side in rows of eight.
    for (uint32_t format : {8u, 9u, 10u}) {
        const uint32_t size = format == 8 ? 8 : 16, blocks = static_cast<uint32_t>(bytes.size() / size);
        std::vector<uint32_t> portable(size_t{blocks} * 16), wide(size_t{blocks} * 16);
        // Eight blocks side by side make rows of 32 texels, so a band of four rows is 128. Block 9
        // starts at 128 + 4 = 132.
        for (uint32_t b = 0; b < blocks; ++b)
            halvard::gpu::dxt_blocks::decode_block(bytes.data() + size_t{b} * size, format,
                                                    portable.data() + (b / 8) * 128 + (b % 8) * 4, 32);
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t got = portable[(b / 8) * 128 + (t / 4) * 32 + (b % 8) * 4 + t % 4];
                if (got != plain_dxt_texel(bytes.data() + size_t{b} * size, format, t % 4, t / 4) && ++failures <= 10)
                    ADD_FAILURE() << "portable block decoder, format " << format << " block " << b << " texel " << t;
            }
        // The call stands to the left of &&, so it runs for each row even after one has returned
        // false. If a row is refused, the comparison is left out.
        bool have_wide = true;
        for (uint32_t row = 0; row < blocks / 8; ++row)
            have_wide = halvard::gpu::dxt_blocks::decode_row_wide(bytes.data() + size_t{row} * 8 * size, 8, format,
                                                                  wide.data() + size_t{row} * 128, 32) && have_wide;
        // The portable output was checked against the block rules just above, so comparing the
        // wide output with it is enough.
        if (have_wide && portable != wide && ++failures <= 10)
            ADD_FAILURE() << "wide block decoder, format " << format;
    }
    EXPECT_EQ(failures, 0);
}

// SKELDA_CHECK_TEXTURE_DECODE: only in the process kit_gpu_texture_check starts, alone.
TEST(TextureCheck, PrintsAtTheTwentyFifthTextureWhenNoneDiffers) {
    if (std::getenv("SKELDA_CHECK_TEXTURE_DECODE") == nullptr)
        GTEST_SKIP() << "runs under kit_gpu_texture_check with SKELDA_CHECK_TEXTURE_DECODE set";
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(9);
    fill_random(memory, rng, kTexture, 0x10000);
    fill_random(memory, rng, kClut, 2048);
    std::vector<uint32_t> out;
    // The report goes to standard output, so it is captured in two parts: nothing may appear
    // during the first 24 decodes, and the whole line must appear with the next one.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 24; ++i) {
        auto s = texture(static_cast<uint8_t>(i % 8), 32, 16, 35);
        s.swizzled = i % 2;
        decode_texture(memory, s, out);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    // The 25th texture. The count covers the whole process, so a texture decoded earlier by
    // another test would move the report to a different call.
    decode_texture(memory, texture(5, 64, 64), out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[texture-check] 25 textures compared, 0 differed\n");
}

}  // namespace
