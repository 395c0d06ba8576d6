// Texture snapshots: what they refuse, what they copy, and how they decode.

#include <gtest/gtest.h>

#include <vector>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_snapshot.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::decode_snapshot;
using halvard::gpu::decode_texture;
using halvard::gpu::snapshot_texture;
using halvard::gpu::TextureSnapshot;
using halvard::gpu::TextureState;

constexpr uint32_t kRam = 32 * 1024 * 1024;
constexpr uint32_t kRamEnd = 0x08000000 + kRam;
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kClut = 0x08300000;

TextureState texture(uint8_t format, uint16_t width, uint16_t height) {
    TextureState s;
    s.address = kTexture;
    s.format = format;
    s.width = width;
    s.height = height;
    s.clut_address = kClut;
    s.clut_mask = 0xFF;
    s.clut_format = 3;
    return s;
}

TEST(TextureSnapshot, RefusesWhatOnlyTheMainThreadCanDecode) {
    corvane::GuestMemory memory(kRam);
    TextureSnapshot snapshot;
    EXPECT_FALSE(snapshot_texture(memory, texture(10, 64, 64), snapshot));   // DXT5
    EXPECT_FALSE(snapshot_texture(memory, texture(13, 64, 64), snapshot));   // unknown format
    EXPECT_FALSE(snapshot_texture(memory, texture(3, 2048, 1), snapshot));   // too wide
    EXPECT_FALSE(snapshot_texture(memory, texture(4, 1, 1), snapshot));      // no bytes
    auto s = texture(3, 16, 16);
    s.address = kRamEnd - 512;
    EXPECT_FALSE(snapshot_texture(memory, s, snapshot));  // texels past the end of RAM
    // A CLUT8 palette in the last 1000 bytes of RAM: the 1024-byte copy does not fit.
    s = texture(5, 16, 16);
    s.clut_format = 0;
    s.clut_address = kRamEnd - 1000;
    EXPECT_FALSE(snapshot_texture(memory, s, snapshot));
    s.clut_address = kRamEnd - 1024;
    ASSERT_TRUE(snapshot_texture(memory, s, snapshot));
    EXPECT_EQ(snapshot.clut.size(), 1024u);
    EXPECT_EQ(snapshot.texels.size(), 256u);
    EXPECT_EQ(snapshot.row_bytes, 16u);
    s.clut_format = 3;
    s.clut_address = kClut;
    ASSERT_TRUE(snapshot_texture(memory, s, snapshot));
    EXPECT_EQ(snapshot.clut.size(), 2048u);
    // Direct colours carry no palette.
    ASSERT_TRUE(snapshot_texture(memory, texture(0, 8, 8), snapshot));
    EXPECT_TRUE(snapshot.clut.empty());
}

TEST(TextureSnapshot, DecodesLikeGuestMemoryOnceAndUnswizzlesAgainAfter) {
    corvane::GuestMemory memory(kRam);
    for (uint32_t i = 0; i < 1024; ++i)
        memory.store32(kTexture + 4 * i, i * 2654435761u);
    for (uint32_t i = 0; i < 512; ++i)
        memory.store32(kClut + 4 * i, i * 40503u);
    auto s = texture(5, 64, 16);
    s.swizzled = 1;
    s.clut_shift = 1;
    s.clut_offset = 3;
    TextureSnapshot snapshot;
    ASSERT_TRUE(snapshot_texture(memory, s, snapshot));
    // Guest memory changes after the snapshot do not reach it.
    std::vector<uint32_t> direct;
    ASSERT_TRUE(decode_texture(memory, s, direct));
    memory.store32(kTexture, 0);
    std::vector<uint32_t> first, second;
    EXPECT_TRUE(decode_snapshot(snapshot, first));
    EXPECT_EQ(first, direct);
    // The snapshot is now linear; decoding it again unswizzles it a second time.
    EXPECT_TRUE(decode_snapshot(snapshot, second));
    EXPECT_NE(second, first);
}

TEST(TextureSnapshot, PaletteEntriesPastTheCopyAreOpaqueBlack) {
    TextureSnapshot snapshot;
    snapshot.state = texture(5, 2, 1);
    snapshot.state.clut_format = 0;
    snapshot.row_bytes = 2;
    snapshot.texels = {1, 5};
    snapshot.clut = {0x1F, 0x00, 0xE0, 0x07};  // entries 0 (red) and 1 (green) only
    std::vector<uint32_t> out;
    EXPECT_TRUE(decode_snapshot(snapshot, out));
    EXPECT_EQ(out, (std::vector<uint32_t>{0xFF00FF00u, 0xFF000000u}));
    EXPECT_EQ(halvard::gpu::snapshot_clut_color(snapshot, 0), 0xFF0000FFu);
}

}  // namespace
