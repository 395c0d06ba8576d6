// The CPU side of drawing a GE draw: vertex paths, clamps, compaction, clear bits, the
// orthographic fit, arena placement and merging, and the translated state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kit/gpu/matrices.h"
#include "kit/gpu/vulkan/draw_matching.h"
#include "kit/gpu/vulkan/draw_planner.h"
#include "kit/gpu/vulkan/draw_state_translation.h"
#include "kit/gpu/vulkan/draw_submission.h"

namespace {

using namespace halvard::gpu;

Vertex vertex(float x, float y, float u = 0, float v = 0, uint32_t color = 0xFF000000u, float z = 0) {
    Vertex r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.u = u;
    r.v = v;
    r.color = color;
    return r;
}

// Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, and they are the indices divisible by
// 5.
void identity(float* m) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

// The viewport maps device x from -1..1 to 0..480 and y from 1..-1 to 0..272: x = 1 gives 240 +
// 2048 - 1808 = 480. With identity matrices the vertex coordinates are already device coordinates,
// so tests can place geometry directly. Callers that need another shape pass 0 vertices and fill
// in their own.
DrawCall transformed(uint8_t primitive, uint32_t vertex_count) {
    DrawCall call;
    call.primitive = primitive;
    for (uint32_t i = 0; i < vertex_count; ++i) call.vertices.push_back(vertex(float(i), float(i % 7)));
    identity(call.world);
    identity(call.view);
    identity(call.projection);
    call.viewport.scale_x = 240;
    call.viewport.scale_y = -136;
    call.viewport.center_x = 2048;
    call.viewport.center_y = 2048;
    call.viewport.offset_x = 2048 - 240;
    call.viewport.offset_y = 2048 - 136;
    call.target_address = 0x4000000;
    call.target_format = 3;
    return call;
}

// Odd strip triangles swap their last two indices to keep the winding, so the second one is 1, 3,
// 2 instead of 1, 2, 3. A list drops an incomplete last triangle: 7 elements give 6 indices. Too
// few elements, or no vertices, is still a success with an empty list, while sprites, points and
// lines are refused.
TEST(DrawIndices, TrianglesStripsAndFans) {
    struct Case {
        uint8_t primitive;
        uint32_t elements;
        // Empty means the draw is not indexed and its elements are the vertices in order.
        std::vector<uint16_t> indices;
        uint32_t vertices;
        bool ok;
        std::vector<uint16_t> expected;
    };
    const Case cases[] = {
        {4, 5, {}, 5, true, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
        {3, 7, {}, 7, true, {0, 1, 2, 3, 4, 5}},
        {5, 5, {}, 5, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {4, 2, {}, 2, true, {}},
        {3, 3, {9, 1, 0}, 3, true, {2, 1, 0}},  // beyond the vertices: the last one
        {3, 3, {}, 0, true, {}},
        {6, 2, {}, 2, false, {}},
        {0, 3, {}, 3, false, {}},
        {1, 2, {}, 2, false, {}},
    };
    for (const Case& c : cases) {
        // The two stale entries show that the function replaces what the vector held, also when it
        // refuses the primitive: those rows expect an empty list, not 7, 7.
        std::vector<uint16_t> out{7, 7};
        EXPECT_EQ(direct_triangle_indices(c.primitive, c.elements, c.indices, c.vertices, out), c.ok) << int(c.primitive);
        EXPECT_EQ(out, c.expected) << int(c.primitive) << " " << c.elements;
    }
}

// The sprite is given by two opposite corners. The other two mix them: C takes x and u from the
// second vertex and y and v from the first, D the reverse. Depth, colour and normal are flat and
// come from the second vertex, which is why the two vertices differ in depth and colour.
TEST(DrawExpansion, SpriteBecomesTwoTrianglesWithTheSecondVertexsAttributes) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertex_has_color = 1;
    call.vertices = {vertex(10, 20, 1, 2, 0x11111111u, 5), vertex(30, 40, 3, 4, 0x22222222u, 9)};
    call.vertices[1].nx = 0.5f;
    std::vector<GpuVertex> out;
    // The second argument selects the material colour. False keeps the vertex colours here;
    // further down it is worked out by uses_material_color.
    ASSERT_TRUE(expand_primitive(call, false, out));
    ASSERT_EQ(out.size(), 6u);
    struct Corner {
        float x, y, u, v;
    };
    const Corner expected[] = {{10, 20, 1, 2}, {30, 20, 3, 2}, {30, 40, 3, 4},
                               {10, 20, 1, 2}, {30, 40, 3, 4}, {10, 40, 1, 4}};  // A', C, B, A', B, D
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].x, expected[i].x) << i;
        EXPECT_EQ(out[i].y, expected[i].y) << i;
        EXPECT_EQ(out[i].u, expected[i].u) << i;
        EXPECT_EQ(out[i].v, expected[i].v) << i;
        EXPECT_EQ(out[i].z, 9.0f) << i;
        EXPECT_EQ(out[i].color, 0x22222222u) << i;
        EXPECT_EQ(out[i].nx, 0.5f) << i;
    }
    // Without a colour in the vertex format the material colour stands in.
    out.clear();
    // The vertices keep their own colours, so 0xFF336699 in the result can only come from the
    // material.
    call.vertex_has_color = 0;
    call.material_color = 0xFF336699u;
    ASSERT_TRUE(expand_primitive(call, uses_material_color(call, SubmitSwitches{}), out));
    EXPECT_EQ(out[0].color, 0xFF336699u);
    // Points and lines are not drawn.
    for (uint8_t primitive : {0, 1, 2}) {
        call.primitive = primitive;
        EXPECT_FALSE(expand_primitive(call, false, out));
    }
}

// An expanded sprite carries its texture limits in fields of the vertex: nx and ny hold the low u
// and v, nz and w the high ones. Here u runs over 32 texels in 64 pixels, half a texel per pixel,
// so half a pixel is 0.25 and the range 0..32 becomes 0.25..31.75. In the same way v becomes
// 0.25..15.75.
TEST(DrawExpansion, SpriteClampIsHalfAPixelInsideTheTextureRectangle) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.texture.enabled = 1;
    call.texture.width = 64;
    call.texture.height = 64;
    call.vertices = {vertex(0, 0, 0, 0), vertex(64, 32, 32, 16)};
    std::vector<GpuVertex> out;
    ASSERT_TRUE(expand_primitive(call, false, out));
    clamp_sprites(call, out);
    for (const GpuVertex& v : out) {
        EXPECT_FLOAT_EQ(v.nx, 0.25f);   // du = 32 x 0.5 / 64
        EXPECT_FLOAT_EQ(v.ny, 0.25f);
        EXPECT_FLOAT_EQ(v.nz, 31.75f);
        EXPECT_FLOAT_EQ(v.w, 15.75f);
    }
    // Beyond the texture, or untextured: left open.
    for (int variant = 0; variant < 2; ++variant) {
        DrawCall other = call;
        // One texel past the 64-texel width is enough to leave the sprite unclamped.
        if (variant == 0) other.vertices[1].u = 65;
        else other.texture.enabled = 0;
        out.clear();
        ASSERT_TRUE(expand_primitive(other, false, out));
        // Expansion copies the vertex normal into nx, so the open value has to be put there before
        // the call. Finding it unchanged afterwards shows that no limit was set.
        for (GpuVertex& v : out) v.nx = open_clamp_low;
        clamp_sprites(other, out);
        EXPECT_EQ(out[0].nx, open_clamp_low) << variant;
    }
}

// Both the vertex count and the index count decide: for 30 indices, 100 vertices are worth
// compacting and 92 are not.
TEST(DrawCompaction, OnlyWhenFewOfTheVerticesAreUsed) {
    EXPECT_TRUE(worth_compacting(100, 30));
    EXPECT_FALSE(worth_compacting(92, 30));
    std::vector<Vertex> vertices;
    for (int i = 0; i < 100; ++i) vertices.push_back(vertex(float(i), 0));
    std::vector<uint16_t> indices{50, 10, 50, 99, 10};
    std::vector<Vertex> compact;
    std::vector<uint16_t> remap;
    // The indices are rewritten in place and the kept vertices are numbered in order of first use:
    // 50 becomes 0, 10 becomes 1 and 99 becomes 2. Each vertex has its old index as x, so the
    // compacted list shows where its entries came from.
    compact_vertices(vertices, indices, compact, remap);
    EXPECT_EQ(indices, (std::vector<uint16_t>{0, 1, 0, 2, 1}));
    ASSERT_EQ(compact.size(), 3u);
    EXPECT_EQ(compact[0].x, 50);
    EXPECT_EQ(compact[2].x, 99);
}

// In the result, bit 0 stands for the colour image and bit 1 for depth. Clearing an attachment on
// load replaces all four channels, so bit 0 needs both the colour flag (1) and the alpha flag (2).
// Flags 5 therefore give only the depth bit, and flags 1 give nothing.
TEST(DrawClear, FullScreenClearSpriteLoadsTheClear) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.clear_mode = 1;
    call.vertices = {vertex(0, 0), vertex(480, 272)};
    struct Case {
        uint32_t flags;
        uint32_t bits;
    };
    for (const Case c : {Case{7, 3}, Case{5, 2}, Case{3, 1}, Case{1, 0}}) {
        call.clear_flags = c.flags;
        EXPECT_EQ(clear_load_bits(call, SubmitSwitches{}), c.bits) << c.flags;
    }
    call.clear_flags = 7;
    // A load clear covers the whole target, so a sprite one pixel short of 480, or a scissor that
    // cuts off one column, has to be drawn as geometry instead.
    DrawCall small = call;
    small.vertices[1].x = 479;
    EXPECT_EQ(clear_load_bits(small, SubmitSwitches{}), 0u);
    DrawCall scissored = call;
    scissored.viewport.scissor_x1 = 1;
    EXPECT_EQ(clear_load_bits(scissored, SubmitSwitches{}), 0u);
    SubmitSwitches no_load;
    no_load.no_clear_load = true;
    EXPECT_EQ(clear_load_bits(call, no_load), 0u);
    EXPECT_EQ(clear_load_bits(call, SubmitSwitches{}, false), 0u);
}

// The vertex arena runs from byte 1000 to 2000 and the index arena from 0 to 100. The start at
// 1000 is deliberately not a multiple of 16, so an aligned placement (1008) and a tight one (1000)
// can be told apart.
TEST(DrawPlacement, ArenaLimitsAndTheTightLayout) {
    const SubmitSwitches plain;
    Arenas arenas{1000, 2000, 0, 100};
    Batch batch;
    // A new batch starts 16-byte aligned; the indices go to the index arena.
    IndexedPlacement p = place_indexed(arenas, batch, true, false, 0, false, 400, 60, plain);
    EXPECT_TRUE(p.fits);
    EXPECT_EQ(p.data_offset, 1008u);
    EXPECT_FALSE(p.tight);
    // Following the open batch directly.
    batch.open = true;
    // The batch ends exactly where the arena's free space begins, so the new vertices can follow
    // without padding and keep the batch's vertex numbering going. With no_tight_merge the same
    // draw moves to the next multiple of 16.
    batch.vertex_end = 1000;
    p = place_indexed(arenas, batch, true, false, 0, false, 400, 60, plain);
    EXPECT_EQ(p.data_offset, 1000u);
    EXPECT_TRUE(p.tight);
    SubmitSwitches loose;
    loose.no_tight_merge = true;
    EXPECT_EQ(place_indexed(arenas, batch, true, false, 0, false, 400, 60, loose).data_offset, 1008u);
    // Full arenas.
    p = place_indexed(arenas, batch, true, false, 0, false, 1001, 2, plain);
    EXPECT_STREQ(p.full, "vertex");
    // The index arena has its own limit: 96 bytes can be placed in it and 97 cannot. The message
    // name tells which of the two arenas was full.
    p = place_indexed(arenas, batch, true, false, 0, false, 40, 97, plain);
    EXPECT_STREQ(p.full, "index");
    EXPECT_TRUE(place_indexed(arenas, batch, true, false, 0, false, 40, 96, plain).fits);
    // Unmerged draws keep their indices in the vertex arena after the data, 4-byte aligned.
    p = place_indexed(arenas, Batch{}, false, false, 0, false, 402, 6, plain);
    EXPECT_EQ(p.index_offset, 1412u);
    // Data and indices must fit together: the data ends at 1996, and 6 bytes of indices would
    // reach 2002, past the end at 2000.
    p = place_indexed(arenas, Batch{}, false, false, 0, false, 988, 6, plain);
    EXPECT_FALSE(p.fits);
    // Expanded vertices may fill the space to the last byte; the 1000 bytes left are counted from
    // the unaligned start.
    EXPECT_TRUE(fits_expanded(arenas, 1000));
    EXPECT_FALSE(fits_expanded(arenas, 1001));
}

// Indices are 16 bits wide, so a batch can address vertices 0 to 65535. With 3 vertices of 40
// bytes already in it, 65533 more make exactly 65536 and are accepted, while 65534 are one too
// many.
TEST(DrawPlacement, BatchHoldsAtMost65536Vertices) {
    Batch batch;
    batch.open = true;
    batch.vertex_base = 160;
    batch.vertex_end = 160 + 40 * 3;
    uint32_t base = 0;
    EXPECT_TRUE(joins_batch(batch, batch.vertex_end, false, 0, 65533, base));
    EXPECT_EQ(base, 3u);
    EXPECT_FALSE(joins_batch(batch, batch.vertex_end, false, 0, 65534, base));
    // The new data would start 136 bytes after the batch's base, which is not a whole number of
    // 40-byte vertices, so no index offset could reach it.
    EXPECT_FALSE(joins_batch(batch, batch.vertex_end + 16, false, 0, 3, base));
    EXPECT_FALSE(joins_batch(Batch{}, 0, false, 0, 3, base));
}

// Both arenas share one count: the first report is for vertices and the next 600 are for indices,
// yet the second message says 601. The calls in between return an empty line.
TEST(DrawPlacement, OutOfSpaceCountsOneThen601) {
    OutOfSpace counter;
    EXPECT_EQ(counter.report("vertex"),
              "[render] a frame ran out of vertex space; the draws past it are not drawn (1 so far)");
    for (int i = 2; i <= 600; ++i) EXPECT_EQ(counter.report("index"), "") << i;
    EXPECT_EQ(counter.report("index"),
              "[render] a frame ran out of index space; the draws past it are not drawn (601 so far)");
}

// The fit applies to draws into the display buffer when the target is wider than 480:272. It
// scales x about the screen centre, 240. For expanded draws the vertices themselves are moved, so
// the factor returned in fit.x stays 1.
TEST(DrawFit, OrthographicDrawsShrinkAboutTheCentreOnAWideTarget) {
    FitContext context;
    context.fill_aspect = true;
    context.display_address = 0x4000000;
    context.target_width = 1280;  // 16:9 at 720 lines
    context.target_height = 720;
    DrawCall call;
    call.through = 1;
    call.target_address = 0x4000000;
    std::vector<GpuVertex> expanded(2);
    expanded[0].x = 40;
    expanded[1].x = 440;
    OrthographicFit fit = orthographic_fit(call, context, false, false, SubmitSwitches{}, expanded, {}, {});
    EXPECT_TRUE(fit.fitted);
    EXPECT_EQ(fit.x, 1.0f);
    // Vertical scale over horizontal scale, 2.647 / 2.667 or about 0.9926. The vertex at 40 lies
    // 200 left of the centre and moves to about 41.5.
    const float fx = (720.0f / 272.0f) / (1280.0f / 480.0f);
    EXPECT_FLOAT_EQ(expanded[0].x, fx * (40 - 240) + 240);
    // A full-width picture is not fitted, nor is a draw into another buffer.
    std::vector<GpuVertex> wide(2);
    wide[1].x = 480;
    EXPECT_FALSE(orthographic_fit(call, context, false, false, SubmitSwitches{}, wide, {}, {}).fitted);
    call.target_address = 0x4088000;
    EXPECT_FALSE(orthographic_fit(call, context, false, false, SubmitSwitches{}, expanded, {}, {}).fitted);
    // At the PSP's aspect nothing is fitted.
    context.target_width = 960;
    // Both axes now scale by 2, so the factor would be 1. The display address is put back in the
    // next line so that the aspect alone decides the result.
    context.target_height = 544;
    call.target_address = 0x4000000;
    EXPECT_FALSE(orthographic_fit(call, context, false, false, SubmitSwitches{}, expanded, {}, {}).fitted);
}

// Vulkan has a single blend constant, while the GE has two fixed colours. 0x40 and 0xBF add up to
// 0xFF in each channel, so the second colour can be written as one minus the first and a single
// constant serves both. White and black need no constant at all and become the factors one and
// zero.
TEST(DrawState, BlendFactorsAndTheClearKey) {
    const StateSwitches plain;
    DrawCall call;
    call.target_format = 3;
    call.blend.enabled = 1;
    call.blend.source = blend_fixed;
    call.blend.destination = blend_fixed;
    call.blend.fixed_a = 0x404040;
    call.blend.fixed_b = 0xBFBFBF;
    PipelineKey key = draw_pipeline_key(call, false, false, plain);
    EXPECT_EQ(key.blend_source, blend_fixed);
    EXPECT_EQ(key.blend_destination, blend_one_minus_constant);
    const auto constants = blend_constants(key, call, 1.0f);
    EXPECT_FLOAT_EQ(constants[0], 64.0f / 255.0f);
    // The alpha of the constant is the value passed in, not taken from the fixed colours.
    EXPECT_EQ(constants[3], 1.0f);
    call.blend.fixed_a = 0xFFFFFF;
    call.blend.fixed_b = 0;
    key = draw_pipeline_key(call, false, false, plain);
    EXPECT_EQ(key.blend_source, blend_one);
    EXPECT_EQ(key.blend_destination, blend_zero);

    DrawCall clear;
    clear.clear_mode = 1;
    struct Case {
        uint32_t flags, mask;
        uint8_t depth_write;
    };
    // Clear flag 1 enables the three colour channels (mask 7), flag 2 adds alpha (8) and flag 4
    // writes depth.
    for (const Case c : {Case{1, 7, 0}, Case{3, 15, 0}, Case{4, 0, 1}, Case{7, 15, 1}}) {
        clear.clear_flags = c.flags;
        key = draw_pipeline_key(clear, false, false, plain);
        EXPECT_EQ(key.colour_mask, c.mask) << c.flags;
        EXPECT_EQ(key.depth_write, c.depth_write) << c.flags;
        // Vulkan writes depth only while the depth test is enabled, so a clear keeps the test on
        // with function 1, which passes everywhere. Blending and the alpha test are off because
        // they would alter or drop the cleared pixels.
        EXPECT_EQ(key.depth_test, 1);
        EXPECT_EQ(key.depth_function, 1u);
        EXPECT_EQ(key.blend_enable, 0);
        EXPECT_EQ(key.alpha_test, 0);
    }
    // Through-mode draws never test depth or cull; sprites never cull.
    DrawCall through;
    through.through = 1;
    // Depth test and culling are both requested, so the zeros below come from the through mode and
    // not from a state left off. The same culling request takes effect once through is cleared,
    // until the primitive becomes a sprite.
    through.depth.test_enabled = 1;
    through.cull_enabled = 1;
    through.primitive = 3;
    EXPECT_EQ(draw_pipeline_key(through, false, false, plain).depth_test, 0);
    EXPECT_EQ(draw_pipeline_key(through, false, false, plain).cull, 0);
    through.through = 0;
    EXPECT_EQ(draw_pipeline_key(through, false, false, plain).cull, 1);
    through.primitive = 6;
    EXPECT_EQ(draw_pipeline_key(through, false, false, plain).cull, 0);
}

// A negative depth scale reverses the range: device depth 0 maps to 32767.5 + 32767.5 = 65535 or
// lower end 1.0, and the far end to 0. The scissor's second corner is inclusive, so columns 10 to
// 100 are 91 pixels, or 182 on a target twice as wide.
TEST(DrawState, ViewportDepthRangeAndScissor) {
    DrawCall call = transformed(3, 3);
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    Viewport v = draw_viewport(call, {960, 544}, false);
    EXPECT_EQ(v.min_depth, 1.0f);
    EXPECT_EQ(v.max_depth, 0.0f);
    // The last argument asks for the whole depth range, whatever the viewport's depth scale and
    // centre are.
    v = draw_viewport(call, {960, 544}, true);
    EXPECT_EQ(v.min_depth, 0.0f);
    EXPECT_EQ(v.max_depth, 1.0f);
    EXPECT_EQ(v.width, 960.0f);

    struct Case {
        uint32_t x1, y1, x2, y2;
        Scissor expected;
    };
    const Case cases[] = {
        {0, 0, 479, 271, {0, 0, 960, 544}},
        {10, 20, 100, 50, {20, 40, 182, 62}},
        {300, 0, 100, 271, {600, 0, 2, 544}},      // x1 > x2: one pixel at x1
        {5000, 5000, 9000, 9000, {958, 542, 2, 2}},
    };
    // Corners beyond the screen are first pulled back to its last pixel: 5000 becomes column 479
    // and row 271, which gives 958, 542 and a 2x2 area. The result is never empty in these cases,
    // even with the corners swapped.
    for (const Case& c : cases) {
        call.viewport.scissor_x1 = c.x1;
        call.viewport.scissor_y1 = c.y1;
        call.viewport.scissor_x2 = c.x2;
        call.viewport.scissor_y2 = c.y2;
        const Scissor s = draw_scissor(call, {960, 544}, {});
        EXPECT_EQ(s.x, c.expected.x) << c.x1;
        EXPECT_EQ(s.y, c.expected.y) << c.x1;
        EXPECT_EQ(s.width, c.expected.width) << c.x1;
        EXPECT_EQ(s.height, c.expected.height) << c.x1;
    }
    // Without a known target the second argument decides: 256 gives the PSP's own 480x272, 512 the
    // enlarged size. A known size is returned as it is, even with an argument as small as 64.
    EXPECT_EQ(target_size_for(nullptr, 256, {960, 544}), (Size2{480, 272}));
    EXPECT_EQ(target_size_for(nullptr, 512, {960, 544}), (Size2{960, 544}));
    const Size2 known{1920, 1088};
    EXPECT_EQ(target_size_for(&known, 64, {960, 544}), known);
}

TEST(DrawState, PushConstantsCarryTheTransformAndTextureFlags) {
    DrawCall call = transformed(3, 3);
    call.texture.enabled = 1;
    call.texture.clamp_s = 1;
    call.texture.scale_u = 2;
    call.alpha_test.enabled = 1;
    call.alpha_test.function = 4;
    call.alpha_test.reference = 0x80;
    const uint32_t flags = texture_flags(call, StateSwitches{});
    // Bit 0 says that the draw is textured and bit 1 clamps s; the no_texture_clamp switch removes
    // only the second.
    EXPECT_EQ(flags, 3u);
    StateSwitches no_clamp;
    no_clamp.no_texture_clamp = true;
    EXPECT_EQ(texture_flags(call, no_clamp), 1u);
    const Push push = draw_push_constants(call, {}, false, false, -1, flags);
    const auto clip = halvard::gpu::interpolation::viewport_into_clip(call);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(push.transform[i], clip[i]) << i;
    EXPECT_EQ(push.viewport[2], 0.0f);
    EXPECT_EQ(push.texture_params[0], 3u);
    // The alpha test is packed into one integer: the reference in bits 0 to 7, the function from
    // bit 8 and an eight-bit mask from bit 11. The call leaves the mask unset, and it arrives as
    // 0xFF.
    EXPECT_EQ(push.texture_params[2], 128u + 256u * 4 + 2048u * 0xFF);
    EXPECT_EQ(push.uv_transform[0], 2.0f);
    // The viewport maps its centre to the screen's: (2048, 2048) with offset (1808, 1912).
    EXPECT_FLOAT_EQ(clip[12], 0.0f);
    EXPECT_FLOAT_EQ(clip[0], 1.0f);

    // Clear mode overrides the texture and alpha test that are still enabled in the call. The 256
    // is function 1 with reference 0.
    call.clear_mode = 1;
    const Push clear = draw_push_constants(call, {}, false, false, -1, texture_flags(call, StateSwitches{}));
    EXPECT_EQ(clear.texture_params[0], 0u);
    EXPECT_EQ(clear.texture_params[2], 256u);  // no test: always

    // The two matrices do not commute, so the result shows the order of the product. With a on the
    // left, out[12] is 1 + 2 * 13 = 27; with the operands swapped it would be 2 * 13 + 16 = 42.
    float a[16], b[16], out[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = float(i + 1);
        b[i] = i % 5 == 0 ? 2.0f : 0.0f;
    }
    b[12] = 1;  // translation x
    multiply_matrices(out, a, b);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[12], a[0] + 2 * a[12]);  // left x (1, 0, 0, 2)
}

// A recording sink: what reached each arena and each draw.
struct RecordingSink : DrawSink {
    std::vector<PlannedDraw> draws;
    std::vector<std::vector<uint16_t>> index_lists;
    int flushes = 0;
    std::vector<std::string> full;
    void write_vertices(uint64_t, const void*, size_t) override {}
    void write_indices(bool, uint64_t, const uint16_t* data, size_t count) override {
        // The indices are copied out so the test can compare them after plan has returned.
        index_lists.emplace_back(data, data + count);
    }
    void flush_batch(const Batch&) override { ++flushes; }
    void draw(const PlannedDraw& d) override { draws.push_back(d); }
    void out_of_space(const char* what) override { full.emplace_back(what); }
};

// Draws with equal state share a batch: the second draw's six vertices follow the first's, 40
// bytes each, and its indices are raised by 6 to match.
TEST(DrawPlanner, SecondDrawJoinsTheBatchRebasedAndAFullBatchSplits) {
    DrawPlanner planner;
    // The arenas are large enough for the big draw below, about 2.6 MB of vertices and 128 KB of
    // indices, so the split comes from the vertex limit and not from lack of space.
    planner.begin_frame({0, 32u << 20, 0, 4u << 20});
    RecordingSink sink;
    DrawCall call = transformed(3, 6);
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_EQ(sink.draws.size(), 2u);
    EXPECT_TRUE(sink.draws[0].starts_batch);
    EXPECT_TRUE(sink.draws[1].merged);
    EXPECT_EQ(sink.index_lists[1], (std::vector<uint16_t>{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(sink.draws[1].vertex_offset, 6u * 40u);
    EXPECT_EQ(planner.batch.index_count, 12u);

    // A draw that would bring the batch past 65536 vertices starts a new one.
    DrawCall big = transformed(3, 65532);
    // The open batch holds 12 vertices, and 12 + 65532 is 65544. The old batch is flushed once
    // before the new one starts.
    ASSERT_TRUE(planner.plan(big, sink));
    EXPECT_FALSE(sink.draws.back().merged);
    EXPECT_EQ(sink.flushes, 1);

    // Another state starts a new batch too.
    DrawCall other = call;
    other.blend.enabled = 1;
    ASSERT_TRUE(planner.plan(other, sink));
    EXPECT_TRUE(sink.draws.back().starts_batch);

    // Without merging every draw stands alone, its indices in the vertex arena.
    DrawPlanner lone;
    // Each draw then has its own base vertex, so the second index list starts at 0 again.
    lone.switches.no_merge = true;
    lone.begin_frame({0, 1u << 20, 0, 1u << 16});
    RecordingSink lone_sink;
    ASSERT_TRUE(lone.plan(call, lone_sink));
    ASSERT_TRUE(lone.plan(call, lone_sink));
    EXPECT_FALSE(lone_sink.draws[1].merged);
    EXPECT_FALSE(lone_sink.draws[1].index_in_index_arena);
    EXPECT_EQ(lone_sink.index_lists[1], (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
}

// Draws into a 16-bit target merge unless they blend in the program (they read the target)
// and their boxes overlap; a blending draw asks for the barrier when it starts a batch.
TEST(DrawPlanner, SixteenBitDrawsMergeWhereNoneReadsWhatAnotherWrites) {
    struct Draw {
        float x;  // left edge in device coordinates of a 0.2-wide triangle
        bool blends;
        bool merged;
        bool barrier;
    };
    struct Case {
        const char* name;
        uint32_t format;
        std::vector<Draw> draws;
    };
    const Case cases[] = {
        {"opaque over opaque", 0, {{0, false, false, false}, {0.1f, false, true, false}}},
        {"blended over blended", 0, {{0, true, false, true}, {0.1f, true, false, true}}},
        {"blended beside blended", 1, {{0, true, false, true}, {0.3f, true, true, true}}},
        {"blended touching blended", 2, {{0, true, false, true}, {0.2f, true, true, true}}},
        // The batch keeps one box around its draws: a gap inside it counts as covered.
        {"blended inside the batch's box",
         0,
         {{0, true, false, true}, {0.3f, true, true, true}, {0.6f, true, true, true}, {0.25f, true, false, true}}},
        {"32-bit blended over blended", 3, {{0, true, false, false}, {0.1f, true, true, false}}},
    };
    for (const Case& c : cases) {
        // A fresh planner for each case keeps the previous case's open batch, and the box around
        // it, out of the decision.
        DrawPlanner planner;
        planner.begin_frame({0, 32u << 20, 0, 4u << 20});
        RecordingSink sink;
        for (const Draw& d : c.draws) {
            DrawCall call = transformed(3, 0);
            // The triangles share the same y range, so only x decides whether two boxes overlap.
            // Left edges at 0 and 0.1 overlap; at 0 and 0.2 they merely touch, which still allows
            // merging.
            call.vertices = {vertex(d.x, 0), vertex(d.x + 0.2f, 0), vertex(d.x, 0.2f)};
            call.target_format = c.format;
            // These factors are ones the blend unit can handle. In a 32-bit target the draw
            // therefore does not read the target in the program, and overlapping draws still merge
            // without a barrier.
            if (d.blends) {
                call.blend.enabled = 1;
                call.blend.source = 2;
                call.blend.destination = 3;
            }
            ASSERT_TRUE(planner.plan(call, sink)) << c.name;
        }
        ASSERT_EQ(sink.draws.size(), c.draws.size());
        for (size_t i = 0; i < c.draws.size(); ++i) {
            EXPECT_EQ(sink.draws[i].merged, c.draws[i].merged) << c.name << " draw " << i;
            EXPECT_EQ(sink.draws[i].reads_target, c.draws[i].barrier) << c.name << " draw " << i;
        }
    }
}

// A sprite expands to 6 vertices of 40 bytes, 240 in all. The 200-byte arena drops it and reports
// which arena was full, while 240 bytes hold it exactly.
TEST(DrawPlanner, ThroughDrawsExpandAndFullArenasDropTheDraw) {
    DrawPlanner planner;
    planner.begin_frame({0, 200, 0, 64});
    RecordingSink sink;
    DrawCall sprite;
    sprite.primitive = 6;
    sprite.through = 1;
    sprite.vertices = {vertex(0, 0), vertex(10, 10)};
    EXPECT_FALSE(planner.plan(sprite, sink));  // 240 bytes in a 200-byte arena
    ASSERT_EQ(sink.full.size(), 1u);
    EXPECT_EQ(sink.full[0], "vertex");
    planner.begin_frame({0, 240, 0, 64});
    ASSERT_TRUE(planner.plan(sprite, sink));
    // The first plan call never reached the sink's draw, so entry 0 belongs to the second.
    // Expanded sprites are drawn without indices.
    EXPECT_FALSE(sink.draws[0].indexed);
    EXPECT_EQ(sink.draws[0].element_count, 6u);
    DrawCall lines = sprite;
    lines.primitive = 1;
    EXPECT_FALSE(planner.plan(lines, sink));
    DrawCall empty;
    empty.primitive = 3;
    EXPECT_FALSE(planner.plan(empty, sink));
}

}  // namespace

namespace {

using namespace halvard::gpu;

struct TraceSink : DrawSink {
    std::vector<std::string> lines;
    void write_vertices(uint64_t, const void*, size_t) override {}
    void write_indices(bool, uint64_t, const uint16_t*, size_t) override {}
    void flush_batch(const Batch&) override {}
    void draw(const PlannedDraw&) override {}
    void out_of_space(const char*) override {}
    void trace(const std::string& line) override { lines.push_back(line); }
};

// With check_direct on, planning the strip counts one comparison of the direct indices. A
// difference would show in direct_differences and as a trace line with the [direct-check] prefix,
// so both must stay clear.
TEST(DrawDiagnostics, DirectCheckAndTheGeTraceLine) {
    DrawPlanner planner;
    planner.switches.check_direct = true;
    planner.begin_frame({0, 1u << 20, 0, 1u << 16});
    TraceSink sink;
    DrawCall strip;
    strip.primitive = 4;
    for (int i = 0; i < 5; ++i) {
        Vertex v;
        v.x = float(i);
        strip.vertices.push_back(v);
    }
    ASSERT_TRUE(planner.plan(strip, sink));
    EXPECT_EQ(planner.direct_checks, 1u);
    EXPECT_EQ(planner.direct_differences, 0u);
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    for (const std::string& line : sink.lines) EXPECT_EQ(line.rfind("[direct-check]", 0), std::string::npos) << line;

    DrawCall sprite;
    sprite.primitive = 6;
    sprite.through = 1;
    sprite.target_address = 0x4000000;
    Vertex a, b;
    a.x = 1.5f, a.y = 2, b.x = 30, b.y = 40, b.u = 8;
    sprite.vertices = {a, b};
    sprite.texture.enabled = 1;
    sprite.texture.width = 16;
    sprite.texture.height = 8;
    sprite.texture.address = 0x9A000;
    std::vector<GpuVertex> out;
    ASSERT_TRUE(expand_primitive(sprite, false, out));
    // The line describes the expanded vertices, not the two given ones: verts is 6, and p1 is the
    // corner with the second vertex's x and the first one's y, with uv1 mixed the same way. Fields
    // the test leaves unset, such as the stride of 512, show their defaults.
    EXPECT_EQ(ge_trace_line(sprite, out),
              "[ge] prim=6 through verts=6 p0=(1.5,2,0) p1=(30,2) uv0=(0,0) uv1=(8,0) tex=1 fmt=0 size=16x8 bufw=0 "
              "swizzled=0 addr=0x9a000 target=0x4000000 stride=512 blend=0");
}

}  // namespace

namespace {

using namespace halvard::gpu;

struct BlockSink : DrawSink {
    std::vector<std::pair<uint64_t, size_t>> writes;
    std::vector<PlannedDraw> draws;
    std::vector<std::string> lines;
    // Offset and size are enough to find the uniform blocks, since a write of 512 bytes is an
    // environment block and the triangles here take only 120.
    void write_vertices(uint64_t offset, const void*, size_t bytes) override { writes.emplace_back(offset, bytes); }
    void write_indices(bool, uint64_t, const uint16_t*, size_t) override {}
    void flush_batch(const Batch&) override {}
    void draw(const PlannedDraw& d) override { draws.push_back(d); }
    void out_of_space(const char*) override {}
    void trace(const std::string& line) override { lines.push_back(line); }
};

// The depth limits are part of the environment block, so changing the viewport's depth scale
// places a new block, and the draw that uses it cannot join the open batch. Equal draws reuse the
// block and still merge.
TEST(DrawBlocks, DepthClampPlacesAnEnvironmentBlockOnlyWhenItsValuesChange) {
    DrawPlanner planner;
    planner.device_depth_clamp = true;
    planner.uniform_alignment = 256;
    // The second list holds the offsets of the frame's own blocks, which a draw keeps for each
    // block it does not replace. The arena starts at 1000 so that the 256-byte alignment shows.
    planner.begin_frame({1000, 1u << 20, 0, 1u << 16}, {0, 512, 768});
    BlockSink sink;
    DrawCall call = transformed(3, 3);
    call.clip_enabled = 1;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_TRUE(planner.plan(call, sink));
    call.viewport.scale_z = -16000;
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_EQ(sink.draws.size(), 3u);
    EXPECT_EQ(sink.draws[0].state.block_offsets[0], 1024u);  // aligned up from 1000
    EXPECT_EQ(sink.draws[0].state.block_offsets[1], 512u);   // the frame's own blocks stay
    EXPECT_TRUE(sink.draws[0].state.key.depth_clamp);
    EXPECT_EQ(sink.draws[0].state.viewport.min_depth, 0.0f);  // clamped draws keep the whole range
    EXPECT_TRUE(sink.draws[1].merged);
    EXPECT_GT(sink.draws[2].state.block_offsets[0], 1024u);
    EXPECT_FALSE(sink.draws[2].merged);
    size_t blocks = 0;
    for (const auto& [offset, bytes] : sink.writes) blocks += bytes == 512 ? 1 : 0;
    EXPECT_EQ(blocks, 2u);

    // Without the clip enable nothing is clamped, and the feature is reported once.
    DrawCall unclipped = transformed(3, 3);
    unclipped.vertex_type = 0x1234;
    ASSERT_TRUE(planner.plan(unclipped, sink));
    ASSERT_TRUE(planner.plan(unclipped, sink));
    EXPECT_FALSE(sink.draws.back().state.key.depth_clamp);
    const std::string report =
        "[render] CLIPENABLE off on a transformed draw (drawn clipped at both depth planes) 0x0 is not emulated";
    // Reported values are remembered outside the planner, so an earlier test in the same process
    // may already have used up this line. The check therefore allows none or one, but not a
    // repeat.
    EXPECT_LE(std::count(sink.lines.begin(), sink.lines.end(), report), 1);
    // A feature name used nowhere else here makes the outcome independent of other tests: the
    // first call returns the line and the repeat returns nothing.
    EXPECT_EQ(report_not_emulated("a depth-clamp test feature", 0xf000),
              "[render] a depth-clamp test feature 0xf000 is not emulated");
    EXPECT_EQ(report_not_emulated("a depth-clamp test feature", 0xf000), "");
}

}  // namespace
