/*
 * Checks how PrimitiveExpansion turns a draw call's vertices and indices into the points, lines
 * and triangles that are handed to Metal. expand() returns whether there is anything to draw,
 * gives type and count through its references and leaves the result in expansion.vertices.
 * Transformed sprites also get source vertices after their corners, with corner_count marking
 * where those begin. The tests call one expansion object repeatedly, so anything left over from an
 * earlier call would show up in a later one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "game/metal/metal_expand.h"

namespace {

namespace mb = skelda::gpu::metal_backend;
using halvard::gpu::DrawCall;
using halvard::gpu::Vertex;

// Vertices whose x is their number, so the output names the positions it came from.
DrawCall numbered(uint8_t primitive, int count, std::vector<uint16_t> indices = {}) {
    DrawCall call;
    call.primitive = primitive;
    call.through = 1;
    call.vertex_has_color = 1;
    for (int i = 0; i < count; ++i) {
        Vertex v;
        v.x = static_cast<float>(i);
        call.vertices.push_back(v);
    }
    call.indices = std::move(indices);
    return call;
}

// Turns the first count vertices back into the numbers set by numbered(). The count must be the
// one expand() gave, as the vector is indexed without a check.
std::vector<int> drawn(const mb::PrimitiveExpansion& expansion, uint64_t count) {
    std::vector<int> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<int>(expansion.vertices[i].position[0]));
    return out;
}

const halvard::gpu::Matrix4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(MetalExpand, PrimitiveKindsAsTriangleListsLinesAndPoints) {
    struct Case {
        const char* name;
        uint8_t primitive;
        int vertices;
        std::vector<uint16_t> indices;
        bool draws;
        mb::PrimitiveType type;
        std::vector<int> output;
    };
    // In the strip of five the second triangle is 1, 3, 2 and not 1, 2, 3, because each odd
    // triangle of a strip turns the other way. The fan keeps its first index as the hub: 7, 8, 9,
    // then 7, 9, 10. Index 9 among three vertices is held to the last one, 2. Seven positions make
    // two triangles, and the seventh is dropped.
    const std::vector<Case> cases = {
        {"points", 0, 3, {}, true, mb::PrimitiveType::point, {0, 1, 2}},
        {"indexed lines drop the odd index", 1, 4, {0, 1, 2, 3, 1}, true, mb::PrimitiveType::line, {0, 1, 2, 3}},
        {"an index past the end draws the last vertex", 1, 3, {0, 9}, true, mb::PrimitiveType::line, {0, 2}},
        {"line strip", 2, 3, {}, true, mb::PrimitiveType::line_strip, {0, 1, 2}},
        {"line strip of one", 2, 1, {}, false, mb::PrimitiveType::line_strip, {}},
        {"triangles of two positions", 3, 2, {}, false, mb::PrimitiveType::triangle, {}},
        {"triangles drop the incomplete one", 3, 7, {}, true, mb::PrimitiveType::triangle, {0, 1, 2, 3, 4, 5}},
        {"strip of five keeps the winding", 4, 5, {}, true, mb::PrimitiveType::triangle,
         {0, 1, 2, 1, 3, 2, 2, 3, 4}},
        {"strip of two", 4, 2, {}, false, mb::PrimitiveType::triangle, {}},
        {"indexed fan", 5, 11, {7, 8, 9, 10}, true, mb::PrimitiveType::triangle, {7, 8, 9, 7, 9, 10}},
        {"fan of two", 5, 2, {}, false, mb::PrimitiveType::triangle, {}},
        {"kind 7", 7, 3, {}, false, mb::PrimitiveType::triangle, {}},
    };
    mb::PrimitiveExpansion expansion;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawCall call = numbered(c.primitive, c.vertices, c.indices);
        mb::PrimitiveType type = mb::PrimitiveType::triangle;
        // Starts at 99 so that the zero expected from a case that draws nothing must have been
        // written by expand().
        uint64_t count = 99;
        EXPECT_EQ(expansion.expand(call, identity, type, count), c.draws);
        if (!c.draws) {
            EXPECT_EQ(count, 0u);
            // The type is not compared when nothing is drawn.
            continue;
        }
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(drawn(expansion, count), c.output);
        EXPECT_EQ(expansion.corner_count, 0u);
    }
}

// The three calls change one field at a time. The vertex's own value is used while
// vertex_has_color is set, the material colour once it is cleared, and the vertex's value again
// when lighting is on, even though the flag is still 0.
TEST(MetalExpand, UnlitDrawWithoutVertexColoursTakesTheMaterialColour) {
    DrawCall call = numbered(0, 1);
    call.vertices[0].color = 0x11223344u;
    call.material_color = 0xAABBCCDDu;
    mb::PrimitiveExpansion expansion;
    mb::PrimitiveType type;
    uint64_t count;
    ASSERT_TRUE(expansion.expand(call, identity, type, count));
    EXPECT_EQ(expansion.vertices[0].color, 0x11223344u);
    call.vertex_has_color = 0;
    ASSERT_TRUE(expansion.expand(call, identity, type, count));
    EXPECT_EQ(expansion.vertices[0].color, 0xAABBCCDDu);
    call.lighting_enabled = 1;
    ASSERT_TRUE(expansion.expand(call, identity, type, count));
    EXPECT_EQ(expansion.vertices[0].color, 0x11223344u);
}

TEST(MetalExpand, ThroughSpriteCornersTakeUFromTheirXAndVFromTheirY) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertex_has_color = 1;
    Vertex a, b, third;
    // The two vertices differ in z and colour as well as in place, so the loop can tell which of
    // them a corner took each value from.
    a.x = 10, a.y = 20, a.z = 1, a.u = 0, a.v = 0, a.color = 0x000000FFu;
    b.x = 30, b.y = 40, b.z = 5, b.u = 16, b.v = 16, b.color = 0xFF00FF00u;
    third.x = 99;
    call.vertices = {a, b, third};  // the third position makes no sprite
    mb::PrimitiveExpansion expansion;
    mb::PrimitiveType type;
    uint64_t count;
    ASSERT_TRUE(expansion.expand(call, identity, type, count));
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(type, mb::PrimitiveType::triangle);
    // Corner (30, 20) has its x from b and its y from a, so it takes u 16 from b and v 0 from a.
    // The other mixed corner, (10, 40), gets 0 and 16.
    const float expected[6][4] = {{10, 20, 0, 0}, {30, 20, 16, 0}, {30, 40, 16, 16},
                                  {10, 20, 0, 0}, {30, 40, 16, 16}, {10, 40, 0, 16}};
    for (int i = 0; i < 6; ++i) {
        const mb::GpuVertex& v = expansion.vertices[i];
        EXPECT_EQ(v.position[0], expected[i][0]) << i;
        EXPECT_EQ(v.position[1], expected[i][1]) << i;
        EXPECT_EQ(v.uv[0], expected[i][2]) << i;
        EXPECT_EQ(v.uv[1], expected[i][3]) << i;
        EXPECT_EQ(v.position[2], 5.0f) << i;  // the second vertex's z and colour everywhere
        EXPECT_EQ(v.color, 0xFF00FF00u) << i;
        // Through sprites have no separate source vertices, which is why corner_count is 0 below
        // as well.
        EXPECT_EQ(v.source, 0u);
    }
    EXPECT_EQ(expansion.corner_count, 0u);
}

TEST(MetalExpand, TransformedSpritesAreProjectedAndBehindTheEyeDropped) {
    // A projection whose w is z: a sprite with z <= 0 is behind the eye.
    const halvard::gpu::Matrix4 transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    DrawCall call;
    call.primitive = 6;
    call.vertex_has_color = 1;
    Vertex behind_a, behind_b, a, b;
    // One vertex behind the eye is enough to drop the sprite: the other one, at z 2, is in front.
    behind_a.z = -1, behind_b.z = 2;
    a.x = 2, a.y = 4, a.z = 2, a.u = 0.25f, a.v = 0.5f;
    b.x = 8, b.y = 12, b.z = 4, b.u = 1, b.v = 1, b.color = 0x80402010u;
    b.nx = 0.5f;
    call.vertices = {behind_a, behind_b, a, b};
    mb::PrimitiveExpansion expansion;
    mb::PrimitiveType type;
    uint64_t count;
    ASSERT_TRUE(expansion.expand(call, transform, type, count));
    ASSERT_EQ(count, 6u);
    // The dropped sprite leaves neither corners nor a source. The six corners belong to the second
    // sprite, and its source sits at index 6, right after them.
    EXPECT_EQ(expansion.corner_count, 6u);
    ASSERT_EQ(expansion.vertices.size(), 7u);  // the corners, then the lit source
    // a lands on its projected place (1, 2) once divided by b's w of 4.
    const float xa = 4, ya = 8, xb = 8, yb = 12;
    // With w equal to z, a projects to (2/2, 4/2) = (1, 2) and b to (8/4, 12/4) = (2, 3). All
    // corners carry b's w of 4, so a's place is stored as (4, 8) to come out at (1, 2) after the
    // divide.
    const float expected[6][4] = {{xa, ya, 0.25f, 0.5f}, {xb, ya, 1, 0.5f}, {xb, yb, 1, 1},
                                  {xa, ya, 0.25f, 0.5f}, {xb, yb, 1, 1},    {xa, yb, 0.25f, 1}};
    for (int i = 0; i < 6; ++i) {
        const mb::GpuVertex& v = expansion.vertices[i];
        EXPECT_EQ(v.position[0], expected[i][0]) << i;
        EXPECT_EQ(v.position[1], expected[i][1]) << i;
        EXPECT_EQ(v.position[2], 4.0f) << i;
        EXPECT_EQ(v.position[3], 4.0f) << i;
        EXPECT_EQ(v.uv[0], expected[i][2]) << i;
        EXPECT_EQ(v.uv[1], expected[i][3]) << i;
        // Each corner names the vertex to be lit by its index in the same buffer, counted past the
        // corners.
        EXPECT_EQ(v.source, 6u) << i;
        EXPECT_EQ(v.color, 0x80402010u) << i;
        EXPECT_EQ(v.normal[0], 0.5f) << i;
    }
    const mb::GpuVertex& source = expansion.vertices[6];
    EXPECT_EQ(source.position[0], 8.0f);  // object space, w 1
    EXPECT_EQ(source.position[3], 1.0f);

    // Every sprite behind the eye: nothing to draw.
    call.vertices = {behind_a, behind_b};
    // The count must go back to 0 and not keep the 6 of the call before.
    EXPECT_FALSE(expansion.expand(call, transform, type, count));
    EXPECT_EQ(count, 0u);
}

}  // namespace
