// Texture keys against a small reference written from the key's rules, byte by byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kit/gpu/texture_key.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::texture_key;
using halvard::gpu::TextureState;

constexpr uint32_t kRam = 32 * 1024 * 1024;
constexpr uint32_t kRamEnd = 0x08000000 + kRam;
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kClut = 0x08300000;

uint64_t fnv(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

uint64_t word_at(const corvane::GuestMemory& memory, uint32_t address, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{memory.load8(address + i)} << (8 * i);
    return v;
}

uint64_t reference_key(const corvane::GuestMemory& memory, const TextureState& s, bool sampled_keys) {
    const bool indexed = s.format >= 4 && s.format <= 7;
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t v : {uint64_t{s.address}, uint64_t{s.width} << 16 | s.height, uint64_t{s.format},
                       uint64_t{s.buffer_width}, uint64_t{s.swizzled}})
        h = fnv(h, v);
    if (indexed) {
        h = fnv(h, s.clut_address);
        h = fnv(h, s.clut_format);
    }
    const uint32_t bits[16] = {16, 16, 16, 32, 4, 8, 16, 32, 4, 8, 8, 8, 8, 8, 8, 8};
    const uint32_t n = s.width * s.height * bits[s.format & 15] / 8;
    if (memory.raw_pointer(s.address, uint64_t{n} + 3) != nullptr) {
        if (n > 65536 || (sampled_keys && n > 0)) {
            for (uint32_t o = 0; o < n; o += 256)
                h = fnv(h, word_at(memory, s.address + o, 4));
        } else if (!sampled_keys) {
            uint64_t lanes[4] = {h, h ^ 0x9E3779B97F4A7C15ull, h ^ 0xC2B2AE3D27D4EB4Full, h ^ 0x165667B19E3779F9ull};
            uint32_t o = 0;
            for (; o + 32 <= n; o += 32)
                for (int k = 0; k < 4; ++k)
                    lanes[k] = fnv(lanes[k], word_at(memory, s.address + o + 8 * k, 8));
            for (uint64_t lane : lanes)
                h = fnv(h, lane);
            for (; o < n; ++o)
                h = fnv(h, memory.load8(s.address + o));
        }
    } else {
        for (uint32_t o = 0; o < n && memory.contains(s.address + o, 4); o += 256)
            h = fnv(h, word_at(memory, s.address + o, 4));
    }
    if (indexed && s.clut_address != 0 && memory.contains(s.clut_address, 4))
        h = fnv(h, word_at(memory, s.clut_address, 4));
    return h;
}

TextureState texture(uint8_t format, uint16_t width, uint16_t height, uint32_t address = kTexture) {
    TextureState s;
    s.address = address;
    s.format = format;
    s.width = width;
    s.height = height;
    s.buffer_width = width;
    s.clut_address = kClut;
    s.clut_format = 3;
    return s;
}

bool sampled_keys() { return std::getenv("SKELDA_SAMPLED_TEXTURE_KEYS") != nullptr; }

struct KeyFixture : ::testing::Test {
    corvane::GuestMemory memory{kRam};
    void SetUp() override {
        uint32_t seed = 3;
        for (uint32_t i = 0; i < 0x80000; i += 4) {
            seed = seed * 1664525u + 1013904223u;
            memory.store32(kTexture + i, seed);
            memory.store32(kRamEnd - 0x10000 + (i % 0x10000), seed);
        }
        memory.store32(kClut, 0x12345678u);
    }
};

// Runs in the default process and again under SKELDA_SAMPLED_TEXTURE_KEYS (kit_gpu_sampled_keys).
TEST_F(KeyFixture, MatchesTheReference) {
    const TextureState cases[] = {
        texture(0, 8, 8),              // 128 bytes: whole chunks
        texture(3, 3, 5),              // 60 bytes: one chunk and 28 single bytes
        texture(4, 5, 3),              // CLUT4, 7 bytes, no chunk
        texture(5, 32, 32),            // CLUT8 with its palette word
        texture(3, 128, 128),          // 65536 bytes: all of them
        texture(3, 256, 256),          // 262144 bytes: sampled
        texture(8, 1, 1),              // DXT1 1 x 1: no bytes at all
        texture(10, 64, 64),           // DXT5
        texture(14, 16, 16),           // unknown formats count 8 bits a texel
        texture(3, 64, 64, kRamEnd - 0x1000),  // the end of RAM: words up to it
        texture(3, 16, 16, kRamEnd - 1024),    // n + 3 bytes do not fit: sampled words
    };
    for (const auto& s : cases)
        EXPECT_EQ(texture_key(memory, s), reference_key(memory, s, sampled_keys()))
            << int(s.format) << " " << s.width << "x" << s.height << " at 0x" << std::hex << s.address;
    // A palette outside guest memory, or at address 0, adds nothing.
    auto s = texture(7, 4, 4);
    s.clut_address = kRamEnd - 2;
    EXPECT_EQ(texture_key(memory, s), reference_key(memory, s, sampled_keys()));
    s.clut_address = 0;
    EXPECT_EQ(texture_key(memory, s), reference_key(memory, s, sampled_keys()));
}

TEST_F(KeyFixture, WhatChangesTheKeyAndWhatDoesNot) {
    if (sampled_keys())
        GTEST_SKIP() << "full-key rules";
    auto a = texture(5, 32, 32);
    auto b = a;
    b.clut_shift = 4;
    b.clut_mask = 0x0F;
    b.clut_offset = 2;
    EXPECT_EQ(texture_key(memory, a), texture_key(memory, b));  // palette fields play no part
    const uint64_t before = texture_key(memory, a);
    memory.store32(kClut + 4, 1);
    EXPECT_EQ(texture_key(memory, a), before);  // only the first palette word counts
    memory.store32(kClut, 1);
    EXPECT_NE(texture_key(memory, a), before);
    b = a;
    b.buffer_width = 64;
    EXPECT_NE(texture_key(memory, a), texture_key(memory, b));

    // A full key sees every byte; a sampled one only every 256th.
    const uint64_t full = texture_key(memory, a);
    memory.store8(kTexture + 1023, memory.load8(kTexture + 1023) ^ 1);
    EXPECT_NE(texture_key(memory, a), full);
    const auto big = texture(3, 256, 256);
    const uint64_t sampled = texture_key(memory, big);
    memory.store8(kTexture + 5, memory.load8(kTexture + 5) ^ 1);
    EXPECT_EQ(texture_key(memory, big), sampled);
    memory.store8(kTexture + 256, memory.load8(kTexture + 256) ^ 1);
    EXPECT_NE(texture_key(memory, big), sampled);
}

}  // namespace
