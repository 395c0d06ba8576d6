// Primitive drawing: the draw record with rebased indices and the referenced vertex range,
// address advance, the raw-vertex path, and the silent drops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "list_builder.h"

using namespace gpu_test;
using halvard::gpu::Vertex;
namespace cmd = halvard::gpu::cmd;

namespace {

// Three 4-byte floats. Offsets in the tests below follow from this: 24 bytes are two vertices, 36
// are three and 48 are four.
constexpr uint32_t kPositionType = kFloatPosition;  // 12 bytes a vertex

// Tests that run a table of cases against changing registers build a separate GeFixtureBase for
// each case, so recorded draws, addresses and memory cannot carry over. The others use the
// inherited one and must clear draws and set the addresses again themselves, because a successful
// draw moves them.
struct PrimitiveFixture : ::testing::Test, GeFixtureBase {
    // Vertices whose x is their number, so a draw shows which ones it decoded.
    void write_numbered(uint32_t address, uint32_t type, uint32_t count) {
        write_numbered_to(memory, address, type, count);
    }
    // Static, with the memory passed in, so that a test can fill the memory of a GeFixtureBase it
    // made itself.
    static void write_numbered_to(corvane::GuestMemory& m, uint32_t address, uint32_t type, uint32_t count) {
        std::vector<Vertex> v(count);
        for (uint32_t i = 0; i < count; ++i)
            v[i].x = static_cast<float>(i);
        write_vertices(m, address, type, v);
    }
    void set_type(uint32_t type) { command(cmd::vertex_type, type); }
    // The address is written straight into the state, while the vertex type goes through its
    // command. Since a draw without indices advances this address, a test that repeats such a draw
    // over the same vertices has to call this again.
    void set_vertices(uint32_t address) { ge.vertex_address = address; }
    // The primitive sits above bit 16 and the count below it, so a count has to stay under 65536
    // or it would change the primitive. prim(3, 60000) still fits.
    void prim(uint32_t primitive, uint32_t count) { ge.draw_primitive(memory, (primitive << 16) | count); }
};

}  // namespace

// The same three indices are stored in each of the three widths and have to give the same draw.
// Only the distance the index address moves depends on the width.
TEST_F(PrimitiveFixture, IndicesAreRebasedToTheLowestAndOnlyTheirRangeIsDecoded) {
    struct Case {
        uint32_t index_format;
        uint32_t index_bytes;
    } cases[] = {{kIndex8, 1}, {kIndex16, 2}, {kIndex32, 4}};
    for (const auto& c : cases) {
        GeFixtureBase f;
        write_numbered_to(f.memory, kVertexAddress, kPositionType, 10);
        const uint32_t indices[] = {7, 5, 9};
        for (int i = 0; i < 3; ++i) {
            const uint32_t a = kIndexAddress + i * c.index_bytes;
            if (c.index_bytes == 1)
                f.memory.store8(a, static_cast<uint8_t>(indices[i]));
            else if (c.index_bytes == 2)
                f.memory.store16(a, static_cast<uint16_t>(indices[i]));
            else
                f.memory.store32(a, indices[i]);
        }
        f.command(cmd::vertex_type, kPositionType | c.index_format);
        f.ge.vertex_address = kVertexAddress;
        f.ge.index_address = kIndexAddress;
        f.ge.draw_primitive(f.memory, (3u << 16) | 3);

        ASSERT_EQ(f.draws.size(), 1u) << c.index_bytes;
        const auto& d = f.draws[0];
        // The lowest index is 5, so 7, 5 and 9 become 7 - 5 = 2, 5 - 5 = 0 and 9 - 5 = 4.
        EXPECT_EQ(d.indices, (std::vector<uint16_t>{2, 0, 4}));
        // The range runs from 5 to 9 inclusive, so vertices 6 and 8 are decoded although no index
        // names them.
        ASSERT_EQ(d.vertices.size(), 5u);
        EXPECT_EQ(d.vertices.front().x, 5.0f);
        EXPECT_EQ(d.vertices.back().x, 9.0f);
        // The record holds the addresses as they were before the draw moved them, and vertex_count
        // is the count from the command, 3, not the 5 vertices decoded.
        EXPECT_EQ(d.index_address, kIndexAddress);
        EXPECT_EQ(d.vertex_address, kVertexAddress);
        EXPECT_EQ(d.vertex_count, 3u);
        EXPECT_EQ(d.primitive, 3);
        // An indexed draw consumes indices: the index address moves by 3, 6 or 12 bytes and the
        // vertex address stays, so the next draw can go on through the index list over the same
        // vertices.
        EXPECT_EQ(f.ge.index_address, kIndexAddress + 3 * c.index_bytes);
        EXPECT_EQ(f.ge.vertex_address, kVertexAddress);
    }
}

TEST_F(PrimitiveFixture, ThirtyTwoBitIndicesAreComparedWholeAndStoredRebased) {
    // 0x10005 needs 17 bits, but the span from 0x10005 to 0x10007 is three vertices, so the
    // rebased values 0 and 2 fit the 16-bit list. Just those three vertices are written, at their
    // real distance from the vertex address.
    write_numbered(kVertexAddress + 0x10005 * 12, kPositionType, 3);
    memory.store32(kIndexAddress, 0x10005);
    memory.store32(kIndexAddress + 4, 0x10007);
    set_type(kPositionType | kIndex32);
    set_vertices(kVertexAddress);
    ge.index_address = kIndexAddress;
    prim(1, 2);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].indices, (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(draws[0].vertices.size(), 3u);
}

// Indices that name a small part of their span decode only the vertices they name, numbered
// by their place among them, whatever the span between them; asked to decode on the GPU, the
// draw hands over those vertices' bytes in the same order. A named vertex outside guest memory
// drops the draw.
TEST_F(PrimitiveFixture, IndicesFarApartDecodeOnlyTheVerticesTheyName) {
    // In the first case the distinct indices in ascending order are 0, 5 and 1000000, at places 0,
    // 1 and 2, so {0, 1000000, 5} is stored as {0, 2, 1}. A repeated index gets the same place
    // again and adds no vertex.
    struct Case {
        const char* name;
        uint32_t vertex_address;
        std::vector<uint32_t> indices;
        std::vector<uint16_t> stored;
        std::vector<float> decoded;  // the x of each decoded vertex: its number
    } cases[] = {
        {"three far apart", kVertexAddress, {0, 1000000, 5}, {0, 2, 1}, {0, 5, 1000000}},
        {"past sixteen bits", kVertexAddress, {0x10005, 0x20005, 0x10006, 0x10005}, {0, 2, 1, 0},
         {0x10005, 0x10006, 0x20005}},
        {"runs and repeats", kVertexAddress, {90000, 3, 4, 5, 90001, 3}, {3, 0, 1, 2, 4, 0}, {3, 4, 5, 90000, 90001}},
        {"a part of a sixteen-bit span", kVertexAddress, {0x10005, 0x10005 + 3000, 0x10006}, {0, 2, 1},
         {0x10005, 0x10006, 0x10005 + 3000}},
        {"a span across a multiple of 65536", kVertexAddress, {0xFFF0, 0x10FF0, 0xFFF1, 0x10000}, {0, 3, 1, 2},
         {0xFFF0, 0xFFF1, 0x10000, 0x10FF0}},
        // Vertices 0-1 end VRAM and 2 begins its mirror: the run has no one host view.
        {"a run into VRAM's mirror", 0x04200000 - 24, {3000, 0, 1, 2}, {3, 0, 1, 2}, {0, 1, 2, 3000}},
    };
    // Both ways of decoding have to produce the same numbering and the same order of vertices, so
    // they share one table of expected values.
    for (const bool gpu : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (gpu ? ", GPU decoding" : "");
            GeFixtureBase f;
            for (size_t i = 0; i < c.indices.size(); ++i) {
                Vertex v;
                // Floats hold whole numbers exactly up to 2^24, so even vertex 1000000 can be
                // recognised by comparing x for equality.
                v.x = static_cast<float>(c.indices[i]);
                // Each vertex is written alone at its own address. Nothing is written for the
                // unnamed ones between, and decoding one of those would add an entry to xs below.
                write_vertices(f.memory, c.vertex_address + c.indices[i] * 12, kPositionType, {v});
                f.memory.store32(kIndexAddress + 4 * static_cast<uint32_t>(i), c.indices[i]);
            }
            f.command(cmd::vertex_type, kPositionType | kIndex32);
            f.ge.vertex_address = c.vertex_address;
            f.ge.index_address = kIndexAddress;
            f.ge.gpu_decode = gpu;
            f.ge.check_gpu_decode = gpu;  // the decoded vertices beside the bytes, to compare
            f.ge.draw_primitive(f.memory, (3u << 16) | static_cast<uint32_t>(c.indices.size()));
            ASSERT_EQ(f.draws.size(), 1u) << name;
            const auto& d = f.draws[0];
            EXPECT_EQ(d.indices, c.stored) << name;
            std::vector<float> xs;
            for (const Vertex& v : d.vertices)
                xs.push_back(v.x);
            EXPECT_EQ(xs, c.decoded) << name;
            if (gpu) {
                ASSERT_NE(d.raw_vertices, nullptr) << name;
                // The raw count is the number of distinct vertices, not of indices: {90000, 3, 4,
                // 5, 90001, 3} has six indices but hands over five vertices.
                ASSERT_EQ(d.raw_vertex_count, c.decoded.size()) << name;
                EXPECT_EQ(d.raw_vertex_stride, 12u) << name;
                EXPECT_EQ(d.bone_matrices, f.ge.bones) << name;
                for (size_t k = 0; k < c.decoded.size(); ++k) {
                    float x;
                    // x is the first float of a 12-byte vertex. Copying it out avoids reading a
                    // float through a byte pointer, which need not be aligned for one.
                    std::memcpy(&x, d.raw_vertices + 12 * k, 4);
                    EXPECT_EQ(x, c.decoded[k]) << name << " vertex " << k;
                }
            } else {
                EXPECT_EQ(d.raw_vertices, nullptr) << name;
            }
            // The address moves past each index read, repeats included: four 32-bit indices move
            // it by 16 bytes even when two of them name the same vertex.
            EXPECT_EQ(f.ge.index_address, kIndexAddress + 4 * c.indices.size()) << name;
            EXPECT_LE(f.ge.draw.vertices.capacity(), halvard::gpu::kKeptVertexCapacity) << name;
        }
    }

    // 3000000 vertices of 12 bytes past the vertex address is past the end of RAM.
    memory.store32(kIndexAddress, 0);
    memory.store32(kIndexAddress + 4, 3000000);
    memory.store32(kIndexAddress + 8, 5);
    set_type(kPositionType | kIndex32);
    set_vertices(kVertexAddress);
    ge.index_address = kIndexAddress;
    // Indices 0 and 5 name readable vertices, yet the one bad index drops the whole draw. The
    // index address then stays where it was, as it does for the other dropped draws.
    prim(3, 3);
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(ge.index_address, kIndexAddress);
}

// Many indices over a span wider than 16 bits, numbered window by window or sorted whole by
// how many windows of 65536 vertices the span covers: each index becomes its vertex's place
// among the distinct vertices named, which are decoded in ascending order.
TEST_F(PrimitiveFixture, ManyIndicesOverAWideSpanAreNumberedByTheirPlaceInOrder) {
    // A fixed seed gives the same index lists on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    // 37 shares no factor with 200, so r * 37 % 200 visits each run once, out of order. The last
    // run starts at 199 * 350 = 69650, beyond 65536, which takes the span into a second window.
    // Runs are 16 long and 350 apart, so no index repeats.
    std::vector<uint32_t> shuffled_runs;
    for (uint32_t r = 0; r < 200; ++r)
        for (uint32_t k = 0; k < 16; ++k)
            shuffled_runs.push_back((r * 37 % 200) * 350 + k);  // 200 runs over 70,000
    std::vector<uint32_t> scattered(3000), ascending(3000);
    for (uint32_t i = 0; i < 3000; ++i) {
        // Random picks may repeat and come in no order. The ascending list is sorted already, with
        // gaps of about 600, and ends at 2999 * 600 + 2 = 1799402.
        scattered[i] = rng() % 2000000;
        ascending[i] = i * 600 + (i % 3);
    }
    const struct {
        const char* name;
        const std::vector<uint32_t>& indices;
    } cases[] = {{"shuffled runs over two windows", shuffled_runs},
                 {"scattered over 2,000,000", scattered},
                 {"ascending over 1,800,000", ascending}};
    // Vertices of the scattered list reach almost 24,000,000 bytes past the vertex address, so the
    // indices are put high in RAM where writing the vertices does not overwrite them.
    constexpr uint32_t kFarIndices = 0x09F00000;  // past the vertices
    for (const auto& c : cases) {
        GeFixtureBase f;
        for (size_t i = 0; i < c.indices.size(); ++i) {
            Vertex v;
            v.x = static_cast<float>(c.indices[i]);
            write_vertices(f.memory, kVertexAddress + c.indices[i] * 12, kPositionType, {v});
            f.memory.store32(kFarIndices + 4 * static_cast<uint32_t>(i), c.indices[i]);
        }
        f.command(cmd::vertex_type, kPositionType | kIndex32);
        f.ge.vertex_address = kVertexAddress;
        f.ge.index_address = kFarIndices;
        f.ge.draw_primitive(f.memory, (3u << 16) | static_cast<uint32_t>(c.indices.size()));
        ASSERT_EQ(f.draws.size(), 1u) << c.name;
        // The expected numbering is worked out separately: after sorting and removing repeats, the
        // position in named is the place each index should be stored as.
        std::vector<uint32_t> named = c.indices;
        std::sort(named.begin(), named.end());
        named.erase(std::unique(named.begin(), named.end()), named.end());
        const auto& d = f.draws[0];
        ASSERT_EQ(d.vertices.size(), named.size()) << c.name;
        ASSERT_EQ(d.indices.size(), c.indices.size()) << c.name;
        for (size_t p = 0; p < named.size(); ++p)
            ASSERT_EQ(d.vertices[p].x, static_cast<float>(named[p])) << c.name << " place " << p;
        // Looking a stored index up in named has to give back the original index. Together with
        // the loop above, this ties each index to the vertex decoded for it.
        for (size_t i = 0; i < c.indices.size(); ++i)
            ASSERT_EQ(named[d.indices[i]], c.indices[i]) << c.name << " index " << i;
    }
}

// A draw that grew the vertex list past what is kept gives its storage back after it.
TEST_F(PrimitiveFixture, AnOutsizedDrawGivesItsVertexStorageBack) {
    // 60000 is close to the largest count a 16-bit field can carry, and 60000 * 12 is 720,000
    // bytes of vertices.
    write_numbered(kVertexAddress, kPositionType, 60000);
    set_type(kPositionType);
    set_vertices(kVertexAddress);
    prim(3, 60000);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].vertices.size(), 60000u);
    EXPECT_LE(ge.draw.vertices.capacity(), halvard::gpu::kKeptVertexCapacity);
    // A small draw must still work after the storage was given back. The first draw moved the
    // vertex address past the numbered vertices, so only the number of vertices is checked here.
    prim(3, 3);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[1].vertices.size(), 3u);
}

TEST_F(PrimitiveFixture, DrawWithoutIndicesAdvancesTheVertexAddress) {
    write_numbered(kVertexAddress, kPositionType, 8);
    set_type(kPositionType | kIndex16);  // an index format, but no index address
    set_vertices(kVertexAddress);
    // Two draws of four vertices in a row: each moves the address by 4 * 12 = 48 bytes, so the
    // second starts at vertex 4 and the address ends 96 bytes on.
    prim(4, 4);
    prim(4, 4);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_TRUE(draws[0].indices.empty());
    EXPECT_EQ(draws[0].index_address, 0u);
    EXPECT_EQ(draws[1].vertex_address, kVertexAddress + 48);
    EXPECT_EQ(draws[1].vertices.front().x, 4.0f);
    EXPECT_EQ(ge.vertex_address, kVertexAddress + 96);
}

TEST_F(PrimitiveFixture, RejectedDrawsLeaveNoDrawAndNoAddressChange) {
    // The out-of-range cases miss by little. Three vertices need 36 bytes but only 16 remain from
    // 0x09FFFFF0, and three 16-bit indices need 6 bytes but only 2 remain from 0x09FFFFFE.
    // kIndex16 alone sets an index format and no position.
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t vertex_address;
        uint32_t index_address;
        uint32_t count;
    } cases[] = {
        {"count 0", kPositionType, kVertexAddress, 0, 0},
        {"no vertex address", kPositionType, 0, 0, 3},
        {"no vertex components", kIndex16, kVertexAddress, 0, 3},
        {"vertices past the end of RAM", kPositionType, 0x09FFFFF0, 0, 3},
        {"indices past the end of RAM", kPositionType | kIndex16, kVertexAddress, 0x09FFFFFE, 3},
    };
    for (const auto& c : cases) {
        GeFixtureBase f;
        f.command(cmd::vertex_type, c.type);
        f.ge.vertex_address = c.vertex_address;
        f.ge.index_address = c.index_address;
        f.ge.draw_primitive(f.memory, (3u << 16) | c.count);
        EXPECT_TRUE(f.draws.empty()) << c.name;
        EXPECT_EQ(f.ge.vertex_address, c.vertex_address) << c.name;
        EXPECT_EQ(f.ge.index_address, c.index_address) << c.name;
    }
}

TEST_F(PrimitiveFixture, RawVertexPathHandsOverGuestBytesForTransformedTriangles) {
    write_numbered(kVertexAddress, kPositionType, 6);
    ge.gpu_decode = true;
    ge.bones[0] = 2.0f;
    // One weight byte is followed by three bytes of padding so that the position starts on a
    // multiple of 4: 1 + 3 + 12 = 16.
    const uint32_t skinned = kPositionType | (1u << 9);  // 8-bit weight: stride 16
    // Raw bytes are expected for primitives 3, 4 and 5, skinned or not. Primitives 0 and 6,
    // through mode and morph targets are decoded on the processor even with gpu_decode set. The
    // skinned case has to stay last, because the stride check after the loop reads its draw.
    struct Case {
        uint32_t primitive;
        uint32_t type;
        bool raw;
    } cases[] = {
        {3, kPositionType, true},           {4, kPositionType, true},
        {5, kPositionType, true},           {6, kPositionType, false},  // sprites never
        {0, kPositionType, false},          {3, kPositionType | kThrough, false},
        {3, kPositionType | (1u << 18), false},  // morph targets
        {3, skinned, true},
    };
    for (const auto& c : cases) {
        draws.clear();
        set_type(c.type);
        set_vertices(kVertexAddress);
        prim(c.primitive, 3);
        ASSERT_EQ(draws.size(), 1u) << c.primitive << " " << std::hex << c.type;
        const auto& d = draws[0];
        if (c.raw) {
            // Nothing is copied when the vertices lie in one host block: the draw points straight
            // into guest memory, and bone_matrices points at the live bones array.
            EXPECT_EQ(d.raw_vertices, memory.raw_pointer(kVertexAddress, 3 * d.raw_vertex_stride));
            EXPECT_EQ(d.raw_vertex_count, 3u);
            EXPECT_EQ(d.bone_matrices, ge.bones);
            EXPECT_TRUE(d.vertices.empty());
        } else {
            EXPECT_EQ(d.raw_vertices, nullptr);
            EXPECT_EQ(d.raw_vertex_count, 0u);
            EXPECT_EQ(d.bone_matrices, nullptr);
            EXPECT_EQ(d.vertices.size(), 3u);
        }
    }
    // draws is cleared for each case, so this is the draw of the last one, the skinned type.
    EXPECT_EQ(draws[0].raw_vertex_stride, 16u);

    // Asked to check, the backend gets both the raw bytes and the decoded vertices.
    ge.check_gpu_decode = true;
    draws.clear();
    set_type(kPositionType);
    set_vertices(kVertexAddress);
    prim(3, 3);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_NE(draws[0].raw_vertices, nullptr);
    EXPECT_EQ(draws[0].vertices.size(), 3u);
    EXPECT_EQ(draws[0].vertices[2].x, 2.0f);
}

// Vertices 0-1 end VRAM and 2-3 begin its mirror: the span has no one host view, so its bytes
// are copied for the decoding program, as any other span's would be handed over.
TEST_F(PrimitiveFixture, ASpanAcrossVramsMirrorIsHandedOverCopied) {
    constexpr uint32_t kAcross = 0x04200000 - 24;
    write_numbered(kAcross, kPositionType, 4);
    // Together these name vertices 0 to 3, so the indexed draw covers the same four vertices,
    // across the same boundary, as the draw without indices.
    const uint16_t indices[] = {2, 0, 3, 1, 3, 2};
    for (uint32_t i = 0; i < 6; ++i)
        memory.store16(kIndexAddress + 2 * i, indices[i]);
    ge.gpu_decode = true;
    for (const bool indexed : {false, true}) {
        draws.clear();
        set_type(kPositionType | (indexed ? kIndex16 : 0));
        set_vertices(kAcross);
        // Set in both rounds, although the first type has no index format. The draw without
        // indices has to leave this address alone, which the last check of the loop confirms.
        ge.index_address = kIndexAddress;
        prim(3, indexed ? 6 : 4);
        ASSERT_EQ(draws.size(), 1u) << indexed;
        const auto& d = draws[0];
        ASSERT_NE(d.raw_vertices, nullptr) << indexed;
        EXPECT_EQ(d.raw_vertex_count, 4u) << indexed;
        EXPECT_EQ(d.raw_vertex_stride, 12u) << indexed;
        EXPECT_EQ(d.bone_matrices, ge.bones) << indexed;
        EXPECT_TRUE(d.vertices.empty()) << indexed;
        for (uint32_t k = 0; k < 4; ++k) {
            float x;
            std::memcpy(&x, d.raw_vertices + 12 * k, 4);
            EXPECT_EQ(x, static_cast<float>(k)) << indexed << " vertex " << k;
        }
        // The record keeps no pointer into the copy once the sink has taken it.
        EXPECT_EQ(ge.draw.raw_vertices, nullptr) << indexed;
        // Without indices the vertex address moves by 4 * 12 = 48 bytes. With them the index
        // address moves instead, by 6 * 2 = 12 bytes.
        EXPECT_EQ(ge.vertex_address, indexed ? kAcross : kAcross + 48) << indexed;
        EXPECT_EQ(ge.index_address, indexed ? kIndexAddress + 12 : kIndexAddress) << indexed;
    }
}

// A vertex type may carry a colour format that takes no bytes. The flag is still set, the stride
// stays at 12 and each vertex keeps the default opaque white. Primitive 7 is handed on as it is,
// not dropped.
TEST_F(PrimitiveFixture, VertexColourFlagAndPrimitiveSevenPassThrough) {
    write_numbered(kVertexAddress, kPositionType, 3);
    struct Case {
        uint32_t color_format;
        uint8_t has_color;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}};
    for (const auto& c : cases) {
        draws.clear();
        set_type(kPositionType | (c.color_format << 2));  // formats 1-3 take no bytes
        set_vertices(kVertexAddress);
        prim(7, 3);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].vertex_has_color, c.has_color) << c.color_format;
        EXPECT_EQ(draws[0].primitive, 7);
        for (const auto& v : draws[0].vertices)
            EXPECT_EQ(v.color, 0xFFFFFFFFu);
    }
}

TEST_F(PrimitiveFixture, PrimCommandInAListDrawsWithTheStateOfThatMoment) {
    write_numbered(kVertexAddress, kPositionType, 3);
    auto l = list();
    // Command 0x1D turns culling on before the draw and off after it. The record must show 1, so
    // the state has to be captured when the prim command runs and not when the list ends.
    l.cmd(cmd::vertex_type, kPositionType).vertices(kVertexAddress).cmd(0x1D, 1).cmd(cmd::prim, (3u << 16) | 3);
    l.cmd(0x1D, 0).end();
    run(l);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].cull_enabled, 1);
    EXPECT_EQ(draws[0].vertex_address, kVertexAddress);
    EXPECT_EQ(draws[0].vertices[1].x, 1.0f);
    EXPECT_EQ(ge.vertex_address, kVertexAddress + 36);
}

namespace {
// The clock hooks are lambdas that capture nothing, so their counters live at namespace scope.
// charged_split starts at -1, which no charge in this test produces, so a missing charge shows.
uint64_t fake_ticks = 0;
int charged_split = -1;
uint64_t charged_ticks = 0;
}  // namespace

TEST_F(PrimitiveFixture, DecodingTimeIsChargedToTheDecodeSplit) {
    ge.split_clock.enabled = [] { return true; };
    // Each reading is 10 later than the one before. One reading before decoding and one after it
    // give a charge of exactly 10. An extra reading between them, or a second charge, would make
    // the total larger.
    ge.split_clock.ticks = [] { return fake_ticks += 10; };
    ge.split_clock.add = [](int split, uint64_t ticks) {
        charged_split = split;
        charged_ticks += ticks;
    };
    write_numbered(kVertexAddress, kPositionType, 3);
    set_type(kPositionType);
    set_vertices(kVertexAddress);
    prim(3, 3);
    EXPECT_EQ(charged_split, 1);
    EXPECT_EQ(charged_ticks, 10u);
}
