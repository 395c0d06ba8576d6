// The 48 specialised vertex decoders against the general decoder, byte for byte, over every
// vertex format they can meet, on random bytes with NaNs, infinities and subnormals.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kit/gpu/fast_vertex_decoders.h"
#include "kit/gpu/vertex_decoder.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::decode_vertices;
using halvard::gpu::fast_vertex_decoders;
using halvard::gpu::Vertex;
using halvard::gpu::VertexDecodeParams;
using halvard::gpu::vertex_format;

constexpr uint32_t kRam = 32 * 1024 * 1024;
constexpr uint32_t kRamAddress = 0x08400000;
// A range across the end of the first VRAM mirror is in guest memory but not in one host
// block, so decode_vertices reads it through the general path whatever the switches say.
constexpr uint32_t kMirrorEnd = 0x04200000;
constexpr uint32_t kCount = 7;
// Skinned draws of nine or more vertices decode eight at a time, with a short last batch.
constexpr uint32_t kLongCount = 21;

constexpr uint32_t kSpecials[] = {
    0x7FC00000u,  // quiet NaN
    0x7FA00001u,  // signalling NaN
    0xFFC12345u,  // negative NaN with a payload
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x00000001u,  // smallest subnormal
    0x807FFFFFu,  // largest negative subnormal
    0x80000000u,  // -0
    0x00000000u,
    0x3F800000u,
};

uint32_t element_size(uint32_t format) { return format == 3 ? 4 : format; }

// Every vertex type the fast path can take: each weight format with each weight count, each
// normal, position, texture-coordinate and colour format (1 standing for 1-3), and through mode.
std::vector<uint32_t> fast_path_types() {
    std::vector<uint32_t> types;
    for (uint32_t weight = 0; weight < 4; ++weight)
        for (uint32_t count = 1; count <= (weight ? 8u : 1u); ++count)
            for (uint32_t normal = 0; normal < 4; ++normal)
                for (uint32_t position = 1; position < 4; ++position)
                    for (uint32_t texcoord = 0; texcoord < 4; ++texcoord)
                        for (uint32_t color : {0u, 1u, 4u, 5u, 6u, 7u})
                            for (uint32_t through = 0; through < 2; ++through)
                                types.push_back(texcoord | (color << 2) | (normal << 5) | (position << 7) |
                                                (weight << 9) | ((count - 1) << 14) | (through << 23));
    return types;
}

// Random vertex bytes; 4-aligned words (where every float element sits) often hold a special
// float, and weights are often 0 so that matrices get skipped.
std::vector<uint8_t> random_vertices(std::mt19937& rng, uint32_t type, uint32_t count) {
    const auto layout = vertex_format(type);
    std::vector<uint8_t> bytes(size_t{layout.size} * count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    const uint32_t weight_format = (type >> 9) & 3;
    const uint32_t weights = ((type >> 14) & 7) + 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* vertex = bytes.data() + size_t{i} * layout.size;
        for (uint32_t o = 0; o + 4 <= layout.size; o += 4)
            if (rng() % 4 == 0)
                std::memcpy(vertex + o, &kSpecials[rng() % std::size(kSpecials)], 4);
        if (weight_format != 0)
            for (uint32_t k = 0; k < weights; ++k)
                if (rng() % 3 == 0)
                    std::memset(vertex + k * element_size(weight_format), 0, element_size(weight_format));
    }
    return bytes;
}

std::vector<float> random_bones(std::mt19937& rng) {
    std::vector<float> bones(96);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (auto& f : bones)
        f = rng() % 16 == 0 ? std::bit_cast<float>(kSpecials[rng() % std::size(kSpecials)]) : value(rng);
    return bones;
}

// What decode_vertices hands a member, filled here from the layout.
std::vector<Vertex> run_member(uint32_t type, const std::vector<uint8_t>& bytes, uint32_t count, const float* bones) {
    const auto layout = vertex_format(type);
    VertexDecodeParams params;
    params.texcoord_format = type & 3;
    params.color_format = (type >> 2) & 7;
    params.weight_count = ((type >> 14) & 7) + 1;
    params.weight_offset = layout.weight_offset;
    params.texcoord_offset = layout.texcoord_offset;
    params.color_offset = layout.color_offset;
    params.normal_offset = layout.normal_offset;
    params.position_offset = layout.position_offset;
    params.stride = layout.size;
    params.through = (type >> 23) & 1;
    params.skinning = ((type >> 9) & 3) != 0 && bones != nullptr && !params.through;
    std::vector<Vertex> out(count);
    fast_vertex_decoders[(type >> 9) & 3][(type >> 5) & 3][(type >> 7) & 3](bytes.data(), count, params, out.data(),
                                                                             bones);
    return out;
}

std::vector<Vertex> run_general(corvane::GuestMemory& memory, uint32_t type, const std::vector<uint8_t>& bytes,
                                uint32_t count, const float* bones) {
    const uint32_t address = kMirrorEnd - static_cast<uint32_t>(bytes.size() / 2);
    memory.copy_in(address, bytes);
    EXPECT_EQ(memory.raw_pointer(address, bytes.size()), nullptr);
    std::vector<Vertex> out;
    decode_vertices(memory, address, type, count, out, bones);
    return out;
}

bool same_bytes(const std::vector<Vertex>& a, const std::vector<Vertex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Vertex)) == 0;
}

// Where two decodes first differ: the vertex, the field and both values' bits.
std::string first_difference(const std::vector<Vertex>& a, const std::vector<Vertex>& b) {
    static const char* const names[] = {"x", "y", "z", "w", "nx", "ny", "nz", "u", "v", "color"};
    std::ostringstream text;
    if (a.size() != b.size())
        return ": " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " records";
    for (size_t i = 0; i < a.size(); ++i)
        for (int f = 0; f < 10; ++f) {
            uint32_t x, y;
            std::memcpy(&x, reinterpret_cast<const uint8_t*>(&a[i]) + 4 * f, 4);
            std::memcpy(&y, reinterpret_cast<const uint8_t*>(&b[i]) + 4 * f, 4);
            if (x != y) {
                text << ": vertex " << std::dec << i << " " << names[f] << " 0x" << std::hex << x << " and 0x" << y;
                return text.str();
            }
        }
    return "";
}

TEST(FastVertexDecoders, TableHoldsAMemberForEveryPositionFormatOnly) {
    for (uint32_t w = 0; w < 4; ++w)
        for (uint32_t n = 0; n < 4; ++n)
            for (uint32_t p = 0; p < 4; ++p)
                EXPECT_EQ(fast_vertex_decoders[w][n][p] != nullptr, p != 0) << w << n << p;
}

TEST(FastVertexDecoders, MatchTheGeneralDecoderByteForByteOverEveryFormat) {
    corvane::GuestMemory memory(kRam);
    std::mt19937 rng(20261201);
    const auto bones = random_bones(rng);
    int failures = 0;
    for (uint32_t type : fast_path_types()) {
        for (uint32_t count : {kCount, kLongCount}) {
            if (count == kLongCount && ((type >> 9) & 3) == 0)
                continue;
            const auto bytes = random_vertices(rng, type, count);
            for (const float* b : {static_cast<const float*>(nullptr), bones.data()}) {
                const auto fast = run_member(type, bytes, count, b);
                const auto general = run_general(memory, type, bytes, count, b);
                if (!same_bytes(fast, general) && ++failures <= 10)
                    ADD_FAILURE() << "vertex type 0x" << std::hex << type << (b ? " with" : " without")
                                  << " bones, " << std::dec << count << " vertices" << first_difference(fast, general);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(FastVertexDecoders, SkinningEdgeCases) {
    const auto nan = std::bit_cast<float>(0x7FC00000u);
    // Two float weights, float normal, float position: weights 0-7, normal 8-19, position 20-31.
    const uint32_t type = (3u << 9) | (1u << 14) | (3u << 5) | (3u << 7);
    auto vertex = [](float w0, float w1) {
        const float f[8] = {w0, w1, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
        std::vector<uint8_t> bytes(32);
        std::memcpy(bytes.data(), f, 32);
        return bytes;
    };
    float bones[96] = {};
    bones[0] = bones[4] = bones[8] = 1.0f;  // bone 0: identity
    for (int i = 12; i < 24; ++i)
        bones[i] = nan;  // bone 1: NaN

    // A zero weight leaves the NaN matrix unread.
    auto out = run_member(type, vertex(1.0f, 0.0f), 1, bones);
    EXPECT_EQ(out[0].x, 2.0f);
    EXPECT_EQ(out[0].z, 4.0f);
    EXPECT_EQ(out[0].nz, 1.0f);
    // A non-zero weight takes it: NaN.
    out = run_member(type, vertex(1.0f, 0.5f), 1, bones);
    EXPECT_TRUE(std::isnan(out[0].x));
    // No bone matrices: the decoded position and normal, weights ignored.
    out = run_member(type, vertex(0.0f, 0.0f), 1, nullptr);
    EXPECT_EQ(out[0].y, 3.0f);
    EXPECT_EQ(out[0].nz, 1.0f);

    // Without a normal format a skinned member accumulates from the zero normal.
    const uint32_t no_normal = (3u << 9) | (3u << 7);
    const float f[4] = {0.75f, 1.0f, 2.0f, 3.0f};
    std::vector<uint8_t> bytes(16);
    std::memcpy(bytes.data(), f, 16);
    bones[9] = 5.0f;
    out = run_member(no_normal, bytes, 1, bones);
    EXPECT_EQ(out[0].x, 0.75f * 6.0f);
    EXPECT_EQ(out[0].nx, 0.0f);
    EXPECT_EQ(out[0].ny, 0.0f);
    EXPECT_EQ(out[0].nz, 0.0f);
}

// SKELDA_CHECK_DECODE runs both paths on every fast-path call and compares them. These cases
// run only in the processes that CTest starts with the switch (kit_gpu_decode_check*), and
// each must be the process's only decoding case so that the counts below are exact.
TEST(DecodeCheck, EveryFormatComparesWithoutDifference) {
    if (std::getenv("SKELDA_CHECK_DECODE") == nullptr)
        GTEST_SKIP() << "runs under kit_gpu_decode_check with SKELDA_CHECK_DECODE set";
    corvane::GuestMemory memory(kRam);
    corvane::GuestMemory general_memory(kRam);
    std::mt19937 rng(7);
    const auto bones = random_bones(rng);
    uint64_t runs = 0;
    int failures = 0;
    testing::internal::CaptureStdout();
    for (uint32_t type : fast_path_types()) {
        const auto bytes = random_vertices(rng, type, kCount);
        memory.copy_in(kRamAddress, bytes);
        for (const float* b : {static_cast<const float*>(nullptr), bones.data()}) {
            std::vector<Vertex> out;
            decode_vertices(memory, kRamAddress, type, kCount, out, b);
            ++runs;
            // The caller gets the general path's records.
            if (!same_bytes(out, run_general(general_memory, type, bytes, kCount, b)))
                ++failures;
        }
    }
    // The hundred-thousandth run prints the totals.
    std::vector<Vertex> out;
    for (; runs < 100000; ++runs)
        decode_vertices(memory, kRamAddress, 1u << 7, 1, out, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(printed, "[decode-check] 100000 runs compared, 0 differed\n");
}

}  // namespace
