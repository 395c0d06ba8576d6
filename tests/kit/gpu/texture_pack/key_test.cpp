// Texture pack keys against hashes the test takes itself over the bytes it laid out.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <xxhash.h>

#include "kit/gpu/texture_pack/texture_pack_key.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::TexturePackKey;
using halvard::gpu::TexturePackOptions;
using halvard::gpu::TextureState;

// Lays known bytes in guest memory, hashes the same ranges directly with xxHash and compares the
// results with the keys the texture pack code returns. The fixture fills a texture region and a
// palette, builds texture states and wraps the call, so a test only has to say which bytes belong
// in the lower half of the key and which address, palette and size bits belong in the upper half.
// Later tests hash from a plan in chunks and check that the key stays the same, then turn keys
// into text and back.
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kClut = 0x08300000;
constexpr uint32_t kSeed = 0xBACD7814u;

// gtest builds a new fixture for each test, so memory and its fill pattern start afresh and tests
// cannot affect each other.
class PackKey : public ::testing::Test {
protected:
    corvane::GuestMemory memory{32u << 20};

    void SetUp() override {
        // Distinct bytes everywhere the textures may reach.
        uint8_t* bytes = memory.raw_pointer(kTexture, 4u << 20);
        // The product wraps at 32 bits and the cast keeps bits 13 to 20, so neighbouring bytes
        // look unrelated and a wrong start or length changes the hash. The pattern repeats after 2
        // MiB; keep hashed ranges shorter than that. The largest here is 512 × 512 × 4 bytes, 1
        // MiB.
        for (uint32_t i = 0; i < (4u << 20); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        uint8_t* clut = memory.raw_pointer(kClut, 1024);
        for (uint32_t i = 0; i < 1024; ++i) clut[i] = static_cast<uint8_t>((i * i * 7 + i) >> 2);
    }

    const uint8_t* at(uint32_t address) const { return memory.raw_pointer(address, 1); }
    // The lower half of a key has 32 bits, so only the low word of the 64-bit hash is kept.
    uint32_t h64(uint32_t address, size_t count) const {
        return static_cast<uint32_t>(XXH64(at(address), count, kSeed));
    }

    // buffer_width is the pitch in texels, not bytes. Palette fields keep their defaults, so tests
    // of indexed formats set them on the returned state.
    static TextureState texture(uint8_t format, uint16_t width, uint16_t height, uint32_t buffer_width) {
        TextureState t;
        t.address = kTexture;
        t.format = format;
        t.width = width;
        t.height = height;
        t.buffer_width = buffer_width;
        return t;
    }

    struct Result {
        bool ok = false;
        // Recognisable starting values: a test of a refused texture can tell that the key was left
        // unwritten.
        TexturePackKey key{0x1111, 0x2222};
        uint32_t covered_width = 0, covered_height = 0;
    };
    Result key(const TextureState& t, uint16_t used_height = 0, const TexturePackOptions& options = {}) const {
        Result r;
        r.ok = halvard::gpu::compute_texture_pack_key(memory, t, used_height, options, r.key, r.covered_width,
                                                      r.covered_height);
        return r;
    }
};

TEST_F(PackKey, ContiguousTexelsAreOneHashAndTheUpperHalfHoldsAddressAndSize) {
    const Result r = key(texture(3, 64, 32, 64));
    ASSERT_TRUE(r.ok);
    // Pitch equals width, so the rows touch and 64 × 32 texels of 4 bytes form one run of 8192
    // bytes.
    EXPECT_EQ(r.key.lower, h64(kTexture, 64 * 32 * 4));
    // The address goes in the high word with its low four bits cleared. Below it, height and width
    // are stored as powers of two: 32 is 2^5 and 64 is 2^6, which gives 0x0506.
    EXPECT_EQ(r.key.upper, (uint64_t{kTexture & 0x0FFFFFF0u} << 32) | (5u << 8) | 6u);
    EXPECT_EQ(r.covered_width, 64u);
    EXPECT_EQ(r.covered_height, 32u);
    EXPECT_EQ(halvard::gpu::format_texture_pack_key(r.key).substr(0, 16), "0840000000000506");
}

TEST_F(PackKey, UsedHeightShortensOnlyA512RowTexture) {
    // 300 of 512 rows hashed, still covering 512.
    struct Case { uint16_t height, used; uint32_t rows; };
    // A used height of 0 means no limit, so 512 rows are hashed. With 256 rows the used height of
    // 100 has no effect.
    for (const Case c : {Case{512, 300, 300}, Case{512, 0, 512}, Case{512, 512, 512}, Case{256, 100, 256}}) {
        const Result r = key(texture(3, 256, c.height, 256), c.used);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.key.lower, h64(kTexture, size_t{c.rows} * 256 * 4)) << c.height << " " << c.used;
        EXPECT_EQ(r.covered_height, c.height);
    }
}

TEST_F(PackKey, NarrowRowsAreHashedOneByOne) {
    // 256 texels wide in a pitch of 512 (8888): rows 2048 bytes apart, 1024 bytes each.
    const Result r = key(texture(3, 256, 8, 512));
    ASSERT_TRUE(r.ok);
    uint32_t expected = 0;
    // Row hashes are folded in order, starting from zero and wrapping at 32 bits. Multiplication
    // binds tighter than the xor, so each step is (expected × 11) ^ row hash, and swapping two
    // rows would give another key.
    for (uint32_t row = 0; row < 8; ++row) expected = expected * 11u ^ h64(kTexture + row * 2048, 1024);
    EXPECT_EQ(r.key.lower, expected);
}

TEST_F(PackKey, HashRangeNarrowsTheRegionAndIgnoresUsedHeight) {
    TexturePackOptions options;
    options.hash_ranges[(uint64_t{kTexture} << 32) | (256u << 16) | 256u] = {256, 128};
    // The used height of 40 must not cut the 128 rows that the range asks for.
    const Result r = key(texture(3, 256, 256, 256), 40, options);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.key.lower, h64(kTexture, 128 * 256 * 4));
    EXPECT_EQ(r.covered_width, 256u);
    EXPECT_EQ(r.covered_height, 128u);
    // Found only by the address with its low four bits clear.
    TextureState odd = texture(3, 256, 256, 256);
    // 0x08400004 with its low four bits clear is 0x08400000, the address the range was stored
    // under, so the lookup still finds it.
    odd.address = kTexture + 4;
    EXPECT_EQ(key(odd, 0, options).covered_height, 128u);
    options.hash_ranges.clear();
    options.hash_ranges[(uint64_t{kTexture + 4} << 32) | (256u << 16) | 256u] = {256, 128};
    // The entry now sits under 0x08400004, which the masked lookup does not ask for, so the full
    // 256 rows are covered.
    EXPECT_EQ(key(odd, 0, options).covered_height, 256u);
}

TEST_F(PackKey, PaletteOutsideMemoryKeysLikeAnEmptyPalette) {
    TextureState t = texture(5, 256, 256, 256);  // CLUT8, 64 KiB
    t.clut_word = 0xC5000000u | 3u;
    t.clut_loaded_bytes = 512;
    t.clut_max_bytes = 512;
    // RAM starts at 0x08000000, so this is the first address after its 32 MiB. The texture is
    // still keyed; only the palette bytes count as absent.
    t.clut_address = 0x0A000000;  // past 32 MiB of RAM
    const Result outside = key(t);
    t.clut_address = kClut;
    t.clut_loaded_bytes = 0;
    t.clut_max_bytes = 0;
    const Result empty = key(t);
    ASSERT_TRUE(outside.ok);
    EXPECT_EQ(outside.key, empty.key);
    const uint32_t empty_hash = XXH32(nullptr, 0, 0xC0108888u);
    // Both sides are 256, or 2^8, hence 0x0808. The palette enters by xor of clut_word with its
    // hash, and clut_word is the same in both calls, so only the hashed palette bytes could make
    // the keys differ.
    EXPECT_EQ(static_cast<uint32_t>(outside.key.upper), ((8u << 8) | 8u) ^ (t.clut_word ^ empty_hash));
}

TEST_F(PackKey, PaletteStartAndSizeEnterTheUpperHalfOnly) {
    TextureState t = texture(4, 64, 64, 64);  // CLUT4
    t.clut_address = kClut;
    t.clut_word = 0xC5000000u | (2u << 16);  // start 2 × 16 entries of 16 bits: 64 bytes
    // The 32 loaded bytes count on top of the 64 bytes of the start offset, so 96 bytes are hashed
    // from clut_address, within the maximum of 512.
    t.clut_loaded_bytes = 32;
    t.clut_max_bytes = 512;
    const Result first = key(t);
    EXPECT_EQ(static_cast<uint32_t>(first.key.upper),
              ((6u << 8) | 6u) ^ (t.clut_word ^ XXH32(at(kClut), 96, 0xC0108888u)));
    // Under the fill formula each byte here differs from the one 256 bytes earlier, so the palette
    // hash changes while the texels do not.
    t.clut_address = kClut + 256;  // another palette
    const Result second = key(t);
    EXPECT_NE(first.key.upper, second.key.upper);
    EXPECT_EQ(first.key.lower, second.key.lower);
}

TEST_F(PackKey, OptionsThatChangeTheHashedBytes) {
    const TextureState square = texture(3, 64, 64, 64);
    TexturePackOptions clamp;
    clamp.reduce_hash = true;
    // A factor above 1 is limited to the whole texture: 16384 bytes are hashed, not 32768.
    clamp.reduce_hash_ranges[(64u << 16) | 64u] = 2.0f;
    EXPECT_EQ(key(square, 0, clamp).key.lower, h64(kTexture, 64 * 64 * 4));

    TexturePackOptions half;
    half.reduce_hash = true;
    // With no entry for 64 × 64 the general factor applies, and by default it halves the 16384
    // bytes to 8192.
    EXPECT_EQ(key(square, 0, half).key.lower, h64(kTexture, 64 * 64 * 2));

    TexturePackOptions off;
    // A range alone does nothing: reduce_hash is still off, so the factor 0.25 is ignored.
    off.reduce_hash_ranges[(64u << 16) | 64u] = 0.25f;
    EXPECT_EQ(key(square, 0, off).key.lower, h64(kTexture, 64 * 64 * 4));

    TexturePackOptions xxh32;
    xxh32.xxh64 = false;
    EXPECT_EQ(key(square, 0, xxh32).key.lower, XXH32(at(kTexture), 64 * 64 * 4, kSeed));

    TexturePackOptions no_address;
    no_address.ignore_address = true;
    const Result r = key(square, 0, no_address);
    EXPECT_EQ(halvard::gpu::format_texture_pack_key(r.key).substr(0, 8), "00000000");
}

TEST_F(PackKey, LastDxt1BlocksOfTheTwoSizesAreLeftOut) {
    TexturePackOptions options;
    options.skip_last_dxt1_blocks_128x64 = 2;
    options.skip_last_dxt1_blocks_128x128 = 1;
    struct Case { uint16_t height; size_t bytes; };
    // A DXT1 block takes 8 bytes. At 128 × 64 two blocks go, 4096 − 16 = 4080 bytes; at 128 × 128
    // one goes, 8192 − 8 = 8184. A height of 32 matches neither option and keeps its 2048 bytes.
    for (const Case c : {Case{64, 128 * 64 / 2 - 16}, Case{128, 128 * 128 / 2 - 8}, Case{32, 128 * 32 / 2}})
        EXPECT_EQ(key(texture(8, 128, c.height, 128), 0, options).key.lower, h64(kTexture, c.bytes)) << c.height;
    // 2^30 blocks of 8 bytes are 2^33 bytes, which would wrap to 0 in 32 bits and leave the
    // texture whole, so this also catches a product taken too narrowly.
    options.skip_last_dxt1_blocks_128x64 = 1u << 30;  // never below nothing
    EXPECT_EQ(key(texture(8, 128, 64, 128), 0, options).key.lower, h64(kTexture, 0));
}

TEST_F(PackKey, BufferWidthOf2048WrapsThePitch) {
    // 8888: a pitch of 2048 wraps to 0 and becomes 4 texels, so a 64-wide texture is contiguous
    // with 64 × 4 + (64 − 4) texels.
    const Result r = key(texture(3, 64, 64, 2048));
    // That is 256 + 60 = 316 texels, or 1264 bytes: the last row starts near the end of the run
    // and reaches 60 texels past the pitch.
    EXPECT_EQ(r.key.lower, h64(kTexture, (64 * 4 + 60) * 4));
}

TEST_F(PackKey, UnkeyableTexturesLeaveTheKeyAlone) {
    // Each state has a single reason to be refused: a format without a key, no width, or no
    // height.
    for (const TextureState& t : {texture(11, 64, 64, 64), texture(3, 0, 64, 64), texture(3, 64, 0, 64)}) {
        const Result r = key(t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.key, (TexturePackKey{0x1111, 0x2222}));
    }
    TextureState outside = texture(3, 512, 512, 512);
    // Only 64 KiB of RAM remain from here, while the texture needs 1 MiB.
    outside.address = 0x09FF0000;  // runs past the end of RAM
    const Result r = key(outside);
    EXPECT_FALSE(r.ok);
    // The covered size is filled in even though the call fails on the memory range.
    EXPECT_EQ(r.covered_width, 512u);
}

// Hashed a chunk at a time (the dumper copies pixels between the chunks), every plan keys exactly
// as in one go, and the steps fall at each further multiple of the chunk, never at the end.
TEST_F(PackKey, SteppedHashingGivesTheSameKeyForEveryPlan) {
    struct Case {
        const char* what;
        TextureState texture;
        uint16_t used_height;
        TexturePackOptions options;
    };
    TexturePackOptions xxh32;
    xxh32.xxh64 = false;
    TexturePackOptions reduced;  // an odd count of bytes per row and in the block
    reduced.reduce_hash = true;
    reduced.reduce_hash_value = 0.37f;
    TexturePackOptions narrowed;
    // Only 800 of each 1024 bytes in a row remain, so a texture that was contiguous now has gaps
    // between its hashed rows.
    narrowed.hash_ranges[(uint64_t{kTexture} << 32) | (256u << 16) | 256u] = {200, 100};
    TexturePackOptions nothing_hashed;
    // 1000 blocks are 8000 bytes, more than the 4096 of this texture, so the plan has a total of
    // zero and must report no step.
    nothing_hashed.skip_last_dxt1_blocks_128x64 = 1000;
    TextureState indexed = texture(5, 256, 256, 256);
    indexed.clut_address = kClut;
    indexed.clut_format = 3;
    indexed.clut_loaded_bytes = 1024;
    indexed.clut_max_bytes = 1024;
    const Case cases[] = {
        {"32-bit, contiguous", texture(3, 256, 256, 256), 0, {}},
        {"CLUT8 with its palette", indexed, 0, {}},
        {"rows with gaps", texture(3, 64, 64, 128), 0, {}},
        {"short rows with gaps", texture(4, 8, 128, 64), 0, {}},
        {"XXH32, rows with gaps", texture(3, 64, 32, 96), 0, xxh32},
        {"XXH32, contiguous", texture(2, 128, 128, 128), 0, xxh32},
        {"reduced, rows with gaps", texture(3, 64, 32, 128), 0, reduced},
        {"reduced, contiguous", texture(3, 128, 64, 128), 0, reduced},
        {"used rows of a 512-row texture", texture(3, 512, 512, 512), 300, {}},
        {"narrowed by a hash range", texture(3, 256, 256, 256), 0, narrowed},
        {"no bytes hashed", texture(8, 128, 64, 128), 0, nothing_hashed},
    };
    for (const Case& c : cases) {
        halvard::gpu::TexturePackKeyPlan plan;
        ASSERT_TRUE(halvard::gpu::plan_texture_pack_key(memory, c.texture, c.used_height, c.options, plan)) << c.what;
        const TexturePackKey whole = halvard::gpu::texture_pack_key_of(plan);
        const uint64_t total = uint64_t{plan.rows} * plan.row_bytes;
        // Sizes of 7 and 1000 put chunk ends inside rows and hash blocks, and 2^24 exceeds every
        // plan here, so it must give no step at all.
        for (const uint32_t chunk : {1u, 7u, 64u, 1000u, 1024u, 1u << 24}) {
            if (chunk == 1 && total > 100000) continue;  // a call a byte: kept to the small plans
            struct Seen {
                std::vector<uint64_t> steps;
            } seen;
            // A lambda without captures converts to a plain function pointer, so the list of steps
            // travels through the context pointer.
            const halvard::gpu::TexturePackKeySteps steps{
                chunk, [](void* context, uint64_t hashed) { static_cast<Seen*>(context)->steps.push_back(hashed); },
                &seen};
            EXPECT_EQ(halvard::gpu::texture_pack_key_of(plan, steps), whole) << c.what << ", chunk " << chunk;
            // For 8192 bytes in chunks of 1024 this gives 8191 / 1024 = 7 steps, the end itself
            // being left out. Zero is handled apart because total − 1 would wrap around.
            ASSERT_EQ(seen.steps.size(), total == 0 ? 0 : (total - 1) / chunk) << c.what << ", chunk " << chunk;
            for (size_t i = 0; i < seen.steps.size(); ++i) ASSERT_EQ(seen.steps[i], (i + 1) * chunk) << c.what;
        }
    }
}

TEST(PackKeyText, ReadsKeysAsPacksWriteThem) {
    struct Case { const char* text; bool ok; uint64_t upper; uint32_t lower; uint32_t level; };
    // Hex digits of either case are accepted, an extension is ignored and the number after the
    // underscore is the level. Text shorter than a key fills the upper half as a plain number and
    // leaves the lower half zero.
    const Case cases[] = {
        {"0123456789abcdef01234567", true, 0x0123456789abcdefull, 0x01234567u, 0},
        {"0123456789ABCDEF01234567.png", true, 0x0123456789abcdefull, 0x01234567u, 0},
        {"0123456789ABCDEF01234567_1", true, 0x0123456789abcdefull, 0x01234567u, 1},
        {"0123456789ABCDEF01234567_00", true, 0x0123456789abcdefull, 0x01234567u, 0},
        {"0123456789ABCDEF01234567_", true, 0x0123456789abcdefull, 0x01234567u, 0},
        {"abc", true, 0xabc, 0, 0},
        {"xyz", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TexturePackKey key;
        // Starts at a value no case expects, so a successful read has to write the level even when
        // it is 0.
        uint32_t level = 99;
        EXPECT_EQ(halvard::gpu::read_texture_pack_key(c.text, key, level), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(key.upper, c.upper) << c.text;
        EXPECT_EQ(key.lower, c.lower) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
    EXPECT_EQ(halvard::gpu::format_texture_pack_key({0xabc, 0x12}), "0000000000000abc00000012");
}

}  // namespace
