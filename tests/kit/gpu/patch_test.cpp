// Bezier and spline patches: sample grids, weights, the division limit, rejected patches,
// winding, lines and points, generated texture coordinates and colours.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "list_builder.h"

using namespace gpu_test;
using halvard::gpu::DrawCall;
using halvard::gpu::Vertex;
namespace cmd = halvard::gpu::cmd;

namespace {

// Draws patches from control points in guest memory and checks the samples and indices of the draw
// calls that result. A test lays out its points with grid(), which also sets the vertex type and
// address, then sets the division and calls bezier() or spline(); the finished call is appended to
// `draws`. Drawing moves the vertex address, or the index address for indexed points, so a second
// draw from the same points has to set it back first. Many expected numbers follow from one rule:
// patches times division plus one samples along a side.
constexpr uint32_t kPointType = kFloatPosition | kFloatNormal | kColor8888;  // no texture coordinates

struct PatchFixture : ::testing::Test, GeFixtureBase {
    // grid() both writes the vertices in this layout and announces it to the GE, so a test that
    // wants other fields changes it before calling grid().
    uint32_t type = kPointType;

    // Control point (row r, column c) from `make`, row-major at the vertex address.
    void grid(uint32_t ucount, uint32_t vcount, const std::function<Vertex(uint32_t r, uint32_t c)>& make) {
        std::vector<Vertex> points;
        for (uint32_t r = 0; r < vcount; ++r)
            for (uint32_t c = 0; c < ucount; ++c)
                points.push_back(make(r, c));
        write_vertices(memory, kVertexAddress, type, points);
        command(cmd::vertex_type, type);
        ge.vertex_address = kVertexAddress;
    }
    void grid_xy(uint32_t ucount, uint32_t vcount) {
        grid(ucount, vcount, [](uint32_t r, uint32_t c) {
            Vertex v;
            v.x = static_cast<float>(c) * 10.0f;
            v.y = static_cast<float>(r) * 10.0f;
            // The colour names the point: row in the second byte, column in the lowest. Point (3,
            // 3) is 0xFF000303, so a corner sample shows which control point it came from.
            v.color = 0xFF000000u | (r << 8) | c;
            return v;
        });
    }
    // u goes in the low byte and v in the next: division(4, 2) sends 0x204.
    void division(uint32_t u, uint32_t v) { command(cmd::patch_division, (v << 8) | u); }
    void bezier(uint32_t ucount, uint32_t vcount) { ge.draw_patch(memory, cmd::bezier, (vcount << 8) | ucount); }
    void spline(uint32_t ucount, uint32_t vcount, uint32_t open_bits = 0) {
        // The counts are packed like the division, with the open ends from bit 16 up: spline(6, 5,
        // 0xF) passes 0xF0506.
        ge.draw_patch(memory, cmd::spline, (open_bits << 16) | (vcount << 8) | ucount);
    }
    const DrawCall& only_draw() {
        // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. The
        // reference returned points into `draws`, so it must be used before the next draw or a
        // clear.
        EXPECT_EQ(draws.size(), 1u);
        return draws.back();
    }
};

}  // namespace

TEST_F(PatchFixture, FourByFourBezierWithoutDivisionIsItsCornersInTwoTriangles) {
    grid_xy(4, 4);
    // A division of 0 acts as 1: one step, so two samples, along each side.
    division(0, 0);
    bezier(4, 4);
    const DrawCall& d = only_draw();
    ASSERT_EQ(d.vertices.size(), 4u);
    const float corners[4][2] = {{0, 0}, {30, 0}, {0, 30}, {30, 30}};
    const uint32_t colors[4] = {0xFF000000u, 0xFF000003u, 0xFF000300u, 0xFF000303u};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.vertices[i].x, corners[i][0]) << i;
        EXPECT_EQ(d.vertices[i].y, corners[i][1]) << i;
        EXPECT_EQ(d.vertices[i].w, 1.0f) << i;
        EXPECT_EQ(d.vertices[i].color, colors[i]) << i;
    }
    // Samples are numbered row by row, so the one cell has 0 and 1 above 2 and 3 and splits along
    // the diagonal from 1 to 2.
    EXPECT_EQ(d.indices, (std::vector<uint16_t>{0, 1, 2, 1, 3, 2}));
    EXPECT_EQ(d.primitive, 3);
    // This counts the control points read, not the four samples made from them.
    EXPECT_EQ(d.vertex_count, 16u);
    EXPECT_EQ(d.index_address, 0u);
    // A vertex is 28 bytes: 12 of position, 12 of normal and 4 of colour.
    EXPECT_EQ(d.vertex_address, kVertexAddress + 16 * 28);  // the address after the advance
    EXPECT_EQ(ge.vertex_address, kVertexAddress + 16 * 28);
}

// Control points far apart are decoded alone, not with the span between them.
TEST_F(PatchFixture, IndexedControlPointsFarApartDecodeOnlyThoseNamed) {
    // Point (r, c) of the 4 x 4 grid is vertex r x 1000000 + c, a 28-byte vertex: 84 MB apart,
    // too far for RAM, so rows are 100000 vertices apart (2.8 MB) instead.
    for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            // The last point is number 300003, more than 16 bits hold, so the indices have to be
            // 32 bits wide.
            const uint32_t number = r * 100000 + c;
            Vertex v;
            v.x = static_cast<float>(c) * 10.0f;
            v.y = static_cast<float>(r) * 10.0f;
            v.color = 0xFF000000u | (r << 8) | c;
            write_vertices(memory, kVertexAddress + number * 28, type, {v});
            memory.store32(kIndexAddress + 4 * (r * 4 + c), number);
        }
    }
    // The index bits are added for the command alone; the vertices were written with the plain
    // layout.
    command(cmd::vertex_type, type | kIndex32);
    ge.vertex_address = kVertexAddress;
    ge.index_address = kIndexAddress;
    division(0, 0);
    bezier(4, 4);
    const DrawCall& d = only_draw();
    ASSERT_EQ(d.vertices.size(), 4u);
    const float corners[4][2] = {{0, 0}, {30, 0}, {0, 30}, {30, 30}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.vertices[i].x, corners[i][0]) << i;
        EXPECT_EQ(d.vertices[i].y, corners[i][1]) << i;
    }
    EXPECT_EQ(d.vertices[3].color, 0xFF000303u);
    EXPECT_EQ(ge.index_address, kIndexAddress + 64);
}

TEST_F(PatchFixture, FacingBitReversesTheWindingOfEveryTriangle) {
    grid_xy(4, 4);
    command(cmd::patch_facing, 1);
    bezier(4, 4);
    // Without the bit the triangles are 0, 1, 2 and 1, 3, 2. The corners stay the same but run the
    // other way round: 2, 3, 1 is 1, 2, 3 started one corner later.
    EXPECT_EQ(only_draw().indices, (std::vector<uint16_t>{0, 2, 1, 2, 3, 1}));
}

TEST_F(PatchFixture, SamplesOfALaterPatchStartOnItsFirstControlPoint) {
    grid_xy(7, 4);
    division(4, 4);
    bezier(7, 4);
    const DrawCall& d = only_draw();
    // Neighbouring Bezier patches share a row of control points, so 7 across is two patches: 2 x 4
    // + 1 = 9 samples by 1 x 4 + 1 = 5.
    ASSERT_EQ(d.vertices.size(), 9u * 5u);
    EXPECT_EQ(d.vertices[4].x, 30.0f);  // t 0 of control points 3-6
    EXPECT_EQ(d.vertices[8].x, 60.0f);
    EXPECT_EQ(d.indices.size(), 8u * 4u * 6u);
}

TEST_F(PatchFixture, MalformedPatchesAreDroppedWithoutMovingAddresses) {
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t ucount, vcount;
        // For the last case, 16 points of 28 bytes take 448 bytes, which from 0x09FFFF00 runs up
        // to 0x0A0000C0.
        uint32_t vertex_address;
    } cases[] = {
        {"bezier 5x5", cmd::bezier, 5, 5, kVertexAddress},
        {"bezier 4x3", cmd::bezier, 4, 3, kVertexAddress},
        {"spline 3x4", cmd::spline, 3, 4, kVertexAddress},
        {"no vertex address", cmd::bezier, 4, 4, 0},
        {"control points past the end of RAM", cmd::bezier, 4, 4, 0x09FFFF00},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so an address or draw left by one cannot hide a failure
        // in the next, and `draws` of the test itself stays empty for the spline below.
        GeFixtureBase f;
        f.command(cmd::vertex_type, kPointType);
        f.ge.vertex_address = c.vertex_address;
        f.ge.draw_patch(f.memory, c.command, (c.vcount << 8) | c.ucount);
        EXPECT_TRUE(f.draws.empty()) << c.name;
        EXPECT_EQ(f.ge.vertex_address, c.vertex_address) << c.name;
    }

    // The count refused for a Bezier patch is valid for a spline, where each point past the third
    // adds a patch. Two patches at one step each give 3 samples a side.
    grid_xy(5, 5);
    spline(5, 5);  // a 5x5 spline is 2x2 patches
    EXPECT_EQ(only_draw().vertices.size(), 3u * 3u);
}

TEST_F(PatchFixture, DivisionsFallUntilEverySampleFitsASixteenBitIndex) {
    grid_xy(34, 34);
    division(64, 64);  // 705 x 705 samples would not fit
    bezier(34, 34);
    const DrawCall& d = only_draw();
    // 34 points are 11 patches. Division 23 gives 11 x 23 + 1 = 254 a side, 64516 in all, while 24
    // would give 265 a side and 70225, more than the 65536 that a 16-bit index can name.
    EXPECT_EQ(d.vertices.size(), 254u * 254u);  // divisions 23 and 23
    EXPECT_EQ(d.vertices[253].x, 330.0f);
    // The last cell starts at column 252 of row 252; this is the sample below its start, number
    // 64514.
    EXPECT_EQ(d.indices.back(), 253u * 254u + 252u);  // b of the last triangle
}

TEST_F(PatchFixture, ClosedSplineWeightsItsFirstSampleOneSixthTwoThirdsOneSixth) {
    // One-hot columns: x, y, z and nx each carry one column's weight; rows are alike.
    grid(4, 4, [](uint32_t, uint32_t c) {
        Vertex v;
        // The comparisons turn into 1 or 0, so each output field reads back the weight of one
        // column. With all rows alike, the weights along v add up to one and leave it unchanged.
        v.x = c == 0;
        v.y = c == 1;
        v.z = c == 2;
        v.nx = c == 3;
        return v;
    });
    spline(4, 4);
    const Vertex& first = only_draw().vertices[0];
    EXPECT_NEAR(first.x, 1.0 / 6.0, 1e-6);
    EXPECT_NEAR(first.y, 2.0 / 3.0, 1e-6);
    EXPECT_NEAR(first.z, 1.0 / 6.0, 1e-6);
    // The fourth point has no weight at all at the start of the segment, so this one is compared
    // exactly.
    EXPECT_EQ(first.nx, 0.0f);
}

TEST_F(PatchFixture, OpenSplineEndsLandExactlyOnTheirControlPoints) {
    grid_xy(6, 5);
    division(3, 2);
    spline(6, 5, 0xF);  // both ends open in u and v
    const DrawCall& d = only_draw();
    // A spline has three patches fewer than points: 6 across give 3 x 3 + 1 = 10 samples, 5 down
    // give 2 x 2 + 1 = 5.
    const uint32_t w = 3 * 3 + 1, h = 2 * 2 + 1;
    ASSERT_EQ(d.vertices.size(), size_t{w} * h);
    // Open ends repeat knots, so some knot spans have length zero and the weight formula would
    // divide 0 by 0 there.
    for (const Vertex& v : d.vertices)
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.nx)) << "a zero denominator leaked";
    auto at = [&](uint32_t x, uint32_t y) { return d.vertices[y * w + x]; };
    EXPECT_EQ(at(0, 0).x, 0.0f);
    EXPECT_EQ(at(0, 0).y, 0.0f);
    EXPECT_EQ(at(w - 1, 0).x, 50.0f);
    EXPECT_EQ(at(0, h - 1).y, 40.0f);
    EXPECT_EQ(at(w - 1, h - 1).x, 50.0f);
    EXPECT_EQ(at(w - 1, h - 1).color, 0xFF000405u);
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(at(0, y).x, 0.0f) << y;
        // Between the corners, 50 is summed from several rows whose weights add up to one only
        // within rounding. The zeros above stay exact whatever the weights are.
        EXPECT_FLOAT_EQ(at(w - 1, y).x, 50.0f) << y;
    }
}

TEST_F(PatchFixture, FourPointSplineOpenAtBothEndsIsTheBezierCurve) {
    grid(4, 4, [](uint32_t r, uint32_t c) {
        Vertex v;
        // The surface is curved and differs between u and v, so swapped axes or wrong inner
        // weights would show, not just wrong ends.
        v.x = static_cast<float>(c * c) - static_cast<float>(r);
        v.y = static_cast<float>(r * 3 + c);
        v.z = static_cast<float>((r + 1) * (c + 2) % 5);
        return v;
    });
    division(5, 3);
    bezier(4, 4);
    // The Bezier draw moved the address past its 16 points; the spline has to read the same ones.
    ge.vertex_address = kVertexAddress;
    spline(4, 4, 0xF);
    ASSERT_EQ(draws.size(), 2u);
    ASSERT_EQ(draws[0].vertices.size(), draws[1].vertices.size());
    // One patch at divisions 5 and 3 gives 6 x 4 = 24 samples to compare.
    for (size_t i = 0; i < draws[0].vertices.size(); ++i) {
        EXPECT_NEAR(draws[0].vertices[i].x, draws[1].vertices[i].x, 1e-5) << i;
        EXPECT_NEAR(draws[0].vertices[i].y, draws[1].vertices[i].y, 1e-5) << i;
        EXPECT_NEAR(draws[0].vertices[i].z, draws[1].vertices[i].z, 1e-5) << i;
    }
}

TEST_F(PatchFixture, PatchPrimitiveGivesPointsOrLines) {
    grid_xy(4, 4);
    division(2, 1);  // 3 x 2 samples
    command(cmd::patch_primitive, 2);
    bezier(4, 4);
    command(cmd::patch_primitive, 1);
    ge.vertex_address = kVertexAddress;
    bezier(4, 4);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].primitive, 0);
    EXPECT_EQ(draws[0].vertices.size(), 6u);
    // The six samples are drawn in order as points, so no index list is needed.
    EXPECT_TRUE(draws[0].indices.empty());
    EXPECT_EQ(draws[1].primitive, 1);
    // Rows first, then columns, column by column.
    EXPECT_EQ(draws[1].indices, (std::vector<uint16_t>{0, 1, 1, 2, 3, 4, 4, 5, 0, 3, 1, 4, 2, 5}));
}

TEST_F(PatchFixture, TextureCoordinatesAreGeneratedOrWeighted) {
    grid_xy(4, 4);
    division(4, 2);
    bezier(4, 4);
    const DrawCall& d = only_draw();
    const float us[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    for (uint32_t x = 0; x < 5; ++x) {
        EXPECT_EQ(d.vertices[x].u, us[x]) << x;
        // Division 2 along v gives three rows, and samples 5 to 9 are the middle one, halfway at
        // 0.5.
        EXPECT_EQ(d.vertices[5 + x].v, 0.5f) << x;
    }

    type = kPointType | kFloatTexcoord;
    // only_draw() expects a single call, so the first one is removed; `d` must not be used after
    // this.
    draws.clear();
    grid(4, 4, [](uint32_t r, uint32_t c) {
        Vertex v;
        v.u = 2.0f + static_cast<float>(c);
        v.v = -static_cast<float>(r);
        return v;
    });
    bezier(4, 4);
    const DrawCall& t = only_draw();
    EXPECT_EQ(t.vertices[0].u, 2.0f);
    // The division of 4 by 2 still holds, so sample 4 is the right end of the first row: column 3
    // carries 2 + 3 = 5.
    EXPECT_EQ(t.vertices[4].u, 5.0f);
    EXPECT_EQ(t.vertices.back().v, -3.0f);
}

TEST_F(PatchFixture, ColoursRoundToNearestSoFlatColourStaysExact) {
    grid(4, 4, [](uint32_t, uint32_t) {
        Vertex v;
        v.color = 0x80FF4001u;
        return v;
    });
    division(7, 5);
    bezier(4, 4);
    // Weights may add up to slightly less than one. Cutting the fraction off instead of rounding
    // could then turn 0xFF into 0xFE or 0x01 into 0x00.
    for (const Vertex& v : only_draw().vertices)
        ASSERT_EQ(v.color, 0x80FF4001u);
}

TEST_F(PatchFixture, IndexedControlPointsMoveTheIndexAddress) {
    grid_xy(4, 4);
    // Replaces the type that grid_xy() set, so the same vertices are now read through one-byte
    // indices.
    command(cmd::vertex_type, kPointType | kIndex8);
    ge.index_address = kIndexAddress;
    for (uint32_t n = 0; n < 16; ++n)
        memory.store8(kIndexAddress + n, static_cast<uint8_t>(15 - n));  // the grid mirrored
    bezier(4, 4);
    const DrawCall& d = only_draw();
    // The first index is 15, the point in the last row and column, so the first sample is the far
    // corner.
    EXPECT_EQ(d.vertices[0].x, 30.0f);
    EXPECT_EQ(d.vertices[0].y, 30.0f);
    EXPECT_EQ(d.index_address, kIndexAddress + 16);
    EXPECT_EQ(ge.index_address, kIndexAddress + 16);
    EXPECT_EQ(ge.vertex_address, kVertexAddress);
}

TEST_F(PatchFixture, APatchAfterARawVertexDrawCarriesNoRawVertices) {
    grid_xy(4, 4);
    // With this set, a plain primitive passes its vertices on undecoded; the first draw below
    // leaves such raw data behind for the patch to get rid of.
    ge.gpu_decode = true;
    ge.draw_primitive(memory, (3u << 16) | 3);
    ASSERT_EQ(draws.size(), 1u);
    ASSERT_NE(draws[0].raw_vertices, nullptr);
    ge.vertex_address = kVertexAddress;
    bezier(4, 4);
    ASSERT_EQ(draws.size(), 2u);
    // A patch is sampled here into finished vertices, so a pointer or count left over from the
    // triangle would describe the wrong data.
    EXPECT_EQ(draws[1].raw_vertices, nullptr);
    EXPECT_EQ(draws[1].raw_vertex_count, 0u);
    EXPECT_EQ(draws[1].bone_matrices, nullptr);
    EXPECT_EQ(draws[1].vertices.size(), 4u);
}
