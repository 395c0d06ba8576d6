// Vertex decoding as drawing needs it: layouts, element conversions, colours, skinning.

#include <gtest/gtest.h>

#include <bit>

#include "list_builder.h"
#include "runtime/error.h"

using namespace gpu_test;
using halvard::gpu::decode_vertices;
using halvard::gpu::Vertex;
using halvard::gpu::vertex_format;

TEST(VertexFormat, LayoutsAlignEachComponentToItsElementSize) {
    struct Case {
        uint32_t type;
        uint32_t size;
        int32_t weight, texcoord, color, normal, position;
    } cases[] = {
        {2u | (4u << 2) | (2u << 7), 12, -1, 0, 4, -1, 6},                       // 16-bit uv, 5650, 16-bit pos
        {(1u << 9) | (2u << 14) | 1u | (3u << 7), 20, 0, 3, -1, -1, 8},          // 3 8-bit weights, 8-bit uv, float pos
        {(7u << 2) | (1u << 5) | (2u << 7), 16, -1, -1, 0, 4, 8},                // 8888, 8-bit normal, 16-bit pos
        {(3u << 9) | (7u << 14) | 3u | (7u << 2) | (3u << 5) | (3u << 7), 68, 0, 32, 40, 44, 56},
        {(2u << 9) | (1u << 7), 6, 0, -1, -1, -1, 2},                             // one 16-bit weight, 8-bit pos
        {(2u << 2) | (1u << 7), 3, -1, -1, -1, -1, 0},                            // colour formats 1-3 take no bytes
        {0, 0, -1, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        const auto f = vertex_format(c.type);
        EXPECT_EQ(f.size, c.size) << std::hex << c.type;
        EXPECT_EQ(f.weight_offset, c.weight) << std::hex << c.type;
        EXPECT_EQ(f.texcoord_offset, c.texcoord) << std::hex << c.type;
        EXPECT_EQ(f.color_offset, c.color) << std::hex << c.type;
        EXPECT_EQ(f.normal_offset, c.normal) << std::hex << c.type;
        EXPECT_EQ(f.position_offset, c.position) << std::hex << c.type;
    }
}

TEST(VertexDecoding, StrideCountsMorphCopiesAndEmptyTypesTouchNothing) {
    corvane::GuestMemory memory(kRam);
    std::vector<Vertex> out(2);
    EXPECT_EQ(decode_vertices(memory, kVertexAddress, 0, 5, out, nullptr), 0u);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(decode_vertices(memory, kVertexAddress, 1u << 7, 0, out, nullptr), 3u);
    EXPECT_TRUE(out.empty());
    // Two morph copies: stride 6, and only the first copy is read.
    memory.store8(kVertexAddress, 64);
    memory.store8(kVertexAddress + 3, 127);
    memory.store8(kVertexAddress + 6, 32);
    EXPECT_EQ(decode_vertices(memory, kVertexAddress, (1u << 7) | (1u << 18), 2, out, nullptr), 6u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 0.5f);
    EXPECT_EQ(out[1].x, 0.25f);
}

TEST(VertexDecoding, ElementsScaleByFormatAndThroughMode) {
    corvane::GuestMemory memory(kRam);
    // 16-bit texture coordinates and 16-bit position: uv at 0, position at 4.
    const uint32_t type = 2u | (2u << 7);
    const uint16_t words[] = {128, 0x8000, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 5; ++i)
        memory.store16(kVertexAddress + 2 * i, words[i]);
    std::vector<Vertex> out;
    decode_vertices(memory, kVertexAddress, type, 1, out, nullptr);
    EXPECT_EQ(out[0].u, 128.0f / 32768.0f);
    EXPECT_EQ(out[0].v, 1.0f);
    EXPECT_EQ(out[0].x, -1.0f / 32768.0f);
    EXPECT_EQ(out[0].z, -1.0f / 32768.0f);
    EXPECT_EQ(out[0].w, 1.0f);
    decode_vertices(memory, kVertexAddress, type | kThrough, 1, out, nullptr);
    EXPECT_EQ(out[0].u, 128.0f);
    EXPECT_EQ(out[0].x, -1.0f);
    EXPECT_EQ(out[0].y, -1.0f);
    EXPECT_EQ(out[0].z, 65535.0f);  // through-mode depth is unsigned

    // 8-bit texture coordinates divide by 128 in through mode too.
    memory.store8(kVertexAddress, 128);
    decode_vertices(memory, kVertexAddress, 1u | (1u << 7) | kThrough, 1, out, nullptr);
    EXPECT_EQ(out[0].u, 1.0f);
}

TEST(VertexDecoding, ColoursExpandByTruncatedQuotients) {
    corvane::GuestMemory memory(kRam);
    struct Case {
        uint32_t format;
        uint16_t bits;
        uint32_t color;
    } cases[] = {
        {4, static_cast<uint16_t>(4 | (32 << 5) | (16 << 11)), 0xFF838120u},  // 32, 129, 131
        {5, 0x7FFF, 0x00FFFFFFu},                                            // bit 15 clear: alpha 0
        {5, 0x8000, 0xFF000000u},
        {6, 0x1F2A, 0x11FF22AAu},
    };
    for (const auto& c : cases) {
        memory.store16(kVertexAddress, c.bits);
        std::vector<Vertex> out;
        decode_vertices(memory, kVertexAddress, (c.format << 2) | (2u << 7), 1, out, nullptr);
        EXPECT_EQ(out[0].color, c.color) << c.format;
    }
}

TEST(VertexDecoding, SkinningBlendsBoneMatricesAndSkipsZeroWeights) {
    corvane::GuestMemory memory(kRam);
    // Two float weights, float position: weights at 0 and 4, position at 8.
    const uint32_t type = (3u << 9) | (1u << 14) | (3u << 7);
    auto put = [&](uint32_t a, float f) { memory.store32(a, std::bit_cast<uint32_t>(f)); };
    put(kVertexAddress, 0.5f);
    put(kVertexAddress + 4, 0.5f);
    put(kVertexAddress + 8, 1.0f);
    put(kVertexAddress + 12, 2.0f);
    put(kVertexAddress + 16, 3.0f);
    float bones[96] = {};
    // Bone 0: identity plus a move of (10, 0, 0); bone 1: scale 2.
    bones[0] = bones[4] = bones[8] = 1.0f;
    bones[9] = 10.0f;
    bones[12] = bones[16] = bones[20] = 2.0f;
    std::vector<Vertex> out;
    decode_vertices(memory, kVertexAddress, type, 1, out, bones);
    EXPECT_EQ(out[0].x, 0.5f * 11.0f + 0.5f * 2.0f);
    EXPECT_EQ(out[0].y, 0.5f * 2.0f + 0.5f * 4.0f);
    EXPECT_EQ(out[0].z, 0.5f * 3.0f + 0.5f * 6.0f);

    // All weights 0: the position becomes 0, even with a NaN matrix that must stay unread.
    put(kVertexAddress, 0.0f);
    put(kVertexAddress + 4, 0.0f);
    bones[0] = std::bit_cast<float>(0x7FC00000u);
    decode_vertices(memory, kVertexAddress, type, 1, out, bones);
    EXPECT_EQ(out[0].x, 0.0f);
    EXPECT_EQ(out[0].z, 0.0f);

    // Null bones or through mode: no skinning.
    decode_vertices(memory, kVertexAddress, type, 1, out, nullptr);
    EXPECT_EQ(out[0].y, 2.0f);
    decode_vertices(memory, kVertexAddress, type | kThrough, 1, out, bones);
    EXPECT_EQ(out[0].y, 2.0f);
}

TEST(VertexDecoding, ARangeAcrossTheEndOfRamFailsAtTheFirstElementOutside) {
    corvane::GuestMemory memory(kRam);
    const uint32_t ram_end = 0x08000000 + kRam;
    // 8-bit positions, stride 3: vertex 0 fits, vertex 1 has its x in RAM and its y past it.
    for (uint32_t i = 0; i < 4; ++i)
        memory.store8(ram_end - 4 + i, 64);
    std::vector<Vertex> out;
    try {
        decode_vertices(memory, ram_end - 4, 1u << 7, 2, out, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const corvane::Error& e) {
        EXPECT_STREQ(e.what(), "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 0.5f);
    // A count no memory could hold fails the same way, not in allocating the records.
    EXPECT_THROW(decode_vertices(memory, ram_end - 4, 1u << 7, 0xFFFFFFFFu, out, nullptr), corvane::Error);
}
