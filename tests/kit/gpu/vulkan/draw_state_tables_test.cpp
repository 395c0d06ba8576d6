// The stencil, alpha, 16-bit, texture-level and uniform-block decisions of a draw's state, as
// tables over the GE's values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/vulkan/draw_blocks.h"
#include "kit/gpu/vulkan/draw_planner.h"
#include "kit/gpu/vulkan/draw_state_translation.h"
#include "kit/gpu/vulkan/stencil_alpha.h"

namespace {

using namespace halvard::gpu;

DrawCall stencilled(uint32_t format, uint32_t function, uint32_t fail, uint32_t depth_fail, uint32_t pass,
                    uint32_t reference = 0x9A, uint32_t alpha_mask = 0) {
    DrawCall call;
    call.primitive = 3;
    call.target_format = format;
    call.stencil.enabled = 1;
    call.stencil.function = function;
    call.stencil.fail = fail;
    call.stencil.depth_fail = depth_fail;
    call.stencil.depth_pass = pass;
    call.stencil.reference = reference;
    call.alpha_mask = alpha_mask;
    call.vertices.resize(3);
    return call;
}

TEST(StencilAlpha, TheAlphaThePassOperationWrites) {
    struct Case {
        uint32_t format, pass, reference, alpha_mask;
        bool enabled;
        int32_t alpha;
    };
    const Case cases[] = {
        {2, 2, 0x9A, 0, true, 0x99},   // 4444: the top nibble repeated
        {1, 2, 0x9A, 0, true, 0xFF},   // 5551: bit 7 set
        {1, 2, 0x1A, 0, true, 0x00},
        {3, 2, 0x9A, 0, true, 0x9A},
        {0, 2, 0x9A, 0, true, -1},     // 5650 has no alpha: the stencil is ignored
        {3, 1, 0x9A, 0, true, 0},      // zero
        {3, 0, 0x9A, 0, true, -1},     // keep
        {3, 3, 0x9A, 0, true, -1},     // invert: not forced
        {3, 7, 0x9A, 0, true, -1},
        {3, 2, 0x9A, 0x01, true, -1},  // alpha write mask not 0
        {3, 2, 0x9A, 0, false, -1},    // stencil test off
    };
    for (const Case& c : cases) {
        DrawCall call = stencilled(c.format, 1, 0, 0, c.pass, c.reference, c.alpha_mask);
        call.stencil.enabled = c.enabled;
        EXPECT_EQ(stencil_alpha_value(call, true, nullptr), c.alpha) << c.format << " " << c.pass;
    }
}

TEST(StencilAlpha, WhetherTheAlphaFollowsTheStencil) {
    struct Case {
        uint32_t format, function, fail, depth_fail, pass, alpha_mask;
        bool depth_test;
        uint32_t depth_function;
        bool follows;
    };
    const Case cases[] = {
        {3, 1, 0, 0, 2, 0x00, false, 1, true},   // always, replace, mask 0: alpha is what the stencil leaves
        {3, 1, 0, 0, 2, 0x0F, false, 1, false},  // partly kept bits: the replace changes more than alpha shows
        {3, 1, 0, 0, 0, 0x0F, false, 1, true},   // nothing changes
        {3, 2, 1, 0, 2, 0x00, false, 1, false},  // a failing test zeroes the stencil
        {3, 2, 0, 0, 2, 0x00, false, 1, true},
        {3, 1, 0, 2, 2, 0x00, true, 4, false},   // depth fails replace
        {3, 1, 0, 2, 2, 0x00, true, 1, true},    // a depth test that always passes
        {3, 1, 0, 0, 3, 0x00, false, 1, false},  // invert, increment, decrement
        {3, 1, 0, 0, 4, 0x00, false, 1, false},
        {3, 1, 0, 0, 5, 0x00, false, 1, false},
        {3, 1, 1, 1, 1, 0xFF, true, 4, true},    // everything kept by the write mask
        {0, 2, 1, 1, 3, 0x00, true, 4, true},    // 5650
        {3, 1, 6, 7, 0, 0x0F, true, 4, true},    // codes 6 and 7 change nothing
    };
    for (const Case& c : cases) {
        DrawCall call = stencilled(c.format, c.function, c.fail, c.depth_fail, c.pass, 0x9A, c.alpha_mask);
        EXPECT_EQ(alpha_follows_stencil(call, c.depth_test, c.depth_function), c.follows)
            << c.function << " " << c.fail << " " << c.depth_fail << " " << c.pass << " " << c.alpha_mask;
    }
    DrawCall off = stencilled(3, 2, 1, 1, 3);
    off.stencil.enabled = 0;
    EXPECT_TRUE(alpha_follows_stencil(off, true, 4));
}

TEST(StencilAlpha, KeyStateWithAndWithoutAStencilBuffer) {
    StencilContext with{true, true, false, false, false};
    StencilContext without{false, false, false, false, false};

    // With a stencil buffer the GE stencil is emulated there, in the buffer's top bits for
    // 4444 (its nibble) and 5551 (its bit); the reference's scratch bits below are set.
    DrawCall call = stencilled(2, 2, 1, 3, 2, 0x9A, 0x0F);
    call.stencil.mask = 0x7F;
    PipelineKey key;
    key.depth_test = 1;
    key.depth_function = 4;
    Reports reports;
    AlphaChoice choice = stencil_and_alpha(call, with, key, &reports);
    EXPECT_EQ(key.stencil_state, 1u + 2 * 2 + 16 * 1 + 128 * 3 + 1024 * 2);
    EXPECT_EQ(key.stencil_values, 0x9Fu | 0xF0u << 8 | 0xF0u << 16);
    DrawCall one_bit = stencilled(1, 2, 1, 3, 2, 0x9A, 0x00);
    one_bit.stencil.mask = 0x01;
    EXPECT_EQ(buffer_stencil_values(one_bit), 0xFFu | 0x80u << 8 | 0x80u << 16);
    DrawCall eight = stencilled(3, 2, 1, 3, 2, 0x9A, 0x0F);
    eight.stencil.mask = 0x7F;
    EXPECT_EQ(buffer_stencil_values(eight), 0x9Au | 0x7Fu << 8 | 0xF0u << 16);

    // Stepping a stencil of fewer than 8 bits takes a prelude that fills the scratch bits:
    // set where it increments (replace), clear where it decrements (zero), nothing else.
    PipelineKey stepping = key;
    stepping.stencil_state = 1 + 2 * 2 + 16 * 4 + 128 * 0 + 1024 * 5;
    stepping.colour_mask = 15;
    stepping.depth_write = 1;
    PipelineKey prelude;
    ASSERT_TRUE(stencil_prelude_key(stepping, 2, prelude));
    EXPECT_EQ(prelude.stencil_state, 1u + 2 * 2 + 16 * 2 + 128 * 0 + 1024 * 1);
    EXPECT_EQ(prelude.stencil_values, (key.stencil_values & 0xFFFFu) | 0x0Fu << 16);
    EXPECT_EQ(prelude.colour_mask, 0u);
    EXPECT_EQ(prelude.depth_write, 0u);
    ASSERT_TRUE(stencil_prelude_key(stepping, 1, prelude));
    EXPECT_EQ(prelude.stencil_values >> 16, 0x7Fu);
    EXPECT_FALSE(stencil_prelude_key(stepping, 3, prelude));  // 8888 steps all 8 bits itself
    EXPECT_FALSE(stencil_prelude_key(key, 2, prelude));       // no increment or decrement
    EXPECT_FALSE(choice.follows);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(key.colour_mask, 7u);  // alpha mask 0x0F: alpha not forced

    // 5650 ignores the stencil altogether.
    DrawCall plain = stencilled(0, 2, 1, 1, 2);
    key = PipelineKey{};
    choice = stencil_and_alpha(plain, with, key, &reports);
    EXPECT_EQ(key.stencil_state, 0u);
    EXPECT_EQ(choice.forced, -1);
    EXPECT_TRUE(choice.follows);

    // Without one, "equal" is reported once and the replace still forces the alpha.
    DrawCall equal = stencilled(3, 2, 0, 0, 2, 0x9A);
    key = PipelineKey{};
    reports.clear();
    choice = stencil_and_alpha(equal, without, key, &reports);
    stencil_and_alpha(equal, without, key, &reports);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "[render] stencil test function 0x2 is not emulated"), 1);
    EXPECT_EQ(key.stencil_state, 0u);
    EXPECT_EQ(choice.forced, 0x9A);
    EXPECT_EQ(key.colour_mask, 15u);

    // A blend reading the source alpha while alpha is forced: the constant alpha, or dual source.
    DrawCall blended = stencilled(3, 1, 0, 0, 2, 0x40);
    blended.blend.enabled = 1;
    key = PipelineKey{};
    key.blend_enable = 1;
    key.blend_source = 2;
    key.blend_destination = 3;
    choice = stencil_and_alpha(blended, with, key, &reports);
    EXPECT_EQ(key.alpha_output, 3u);
    EXPECT_EQ(choice.forced, 0x40);
    key.alpha_output = 0;
    choice = stencil_and_alpha(blended, without, key, &reports);
    EXPECT_EQ(key.alpha_output, 2u);
    EXPECT_EQ(choice.forced, -1);
    EXPECT_FLOAT_EQ(choice.constant, 64.0f / 255.0f);
    EXPECT_FALSE(choice.follows);
    blended.stencil.depth_pass = 1;  // zero
    key.alpha_output = 0;
    choice = stencil_and_alpha(blended, without, key, &reports);
    EXPECT_EQ(key.alpha_output, 1u);
    EXPECT_TRUE(choice.follows);

    // Clear mode with the stencil bit replaces the stencil with the last vertex's alpha.
    DrawCall clear;
    clear.clear_mode = 1;
    clear.clear_flags = 3;
    clear.target_format = 3;
    clear.vertices.resize(2);
    clear.vertices[1].color = 0x5A000000u;
    key = PipelineKey{};
    stencil_and_alpha(clear, with, key, &reports);
    EXPECT_EQ(key.stencil_state, 0x923u);
    EXPECT_EQ(key.stencil_values, 0x5Au | 0xFFu << 8 | 0xFFu << 16);
    DrawCall raw_clear = clear;
    raw_clear.vertices.clear();
    raw_clear.vertex_type = 0x11C;
    key = PipelineKey{};
    reports.clear();
    stencil_and_alpha(raw_clear, with, key, &reports);
    EXPECT_EQ(key.stencil_state, 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "[render] stencil clear of a raw draw, vertex type 0x11c is not emulated");
}

TEST(StencilAlpha, ColourWriteMasks) {
    StencilContext context;
    struct Case {
        uint32_t mask, colour_mask;
        bool reported;
    };
    for (const Case c : {Case{0x000000, 7, false}, Case{0x00FF00, 5, false}, Case{0xFFFFFF, 0, false},
                         Case{0x00F000, 7, true}}) {
        DrawCall call;
        call.target_format = 3;
        call.color_mask = c.mask;
        PipelineKey key;
        Reports reports;
        stencil_and_alpha(call, context, key, &reports);
        EXPECT_EQ(key.colour_mask, c.colour_mask) << std::hex << c.mask;
        EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << std::hex << c.mask;
        if (c.reported) EXPECT_EQ(reports[0], "[render] partial colour write mask 0xf000 is not emulated");
    }
    // Reported once.
    DrawCall again;
    again.color_mask = 0x00F000;
    PipelineKey key;
    Reports reports;
    stencil_and_alpha(again, context, key, &reports);
    EXPECT_TRUE(reports.empty());
    // Switched off: every channel written.
    context.no_stencil_alpha = true;
    key.colour_mask = 15;
    stencil_and_alpha(again, context, key, &reports);
    EXPECT_EQ(key.colour_mask, 15u);
}

TEST(NotEmulated, EachFeatureKeepsAtMost32Values) {
    std::vector<std::string> lines;
    for (uint32_t v = 0; v < 40; ++v) {
        const std::string line = report_not_emulated("test feature", v * 0x10000);
        if (!line.empty()) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[1], "[render] test feature 0x10000 is not emulated");
    EXPECT_EQ(lines[32], "[render] test feature: further values are not reported");
    EXPECT_EQ(report_not_emulated("test feature", 0), "");
    EXPECT_EQ(report_not_emulated("test feature", 0x7777), "");
    EXPECT_EQ(report_not_emulated("another feature", 1), "[render] another feature 0x1 is not emulated");
}

TEST(SixteenBit, KeyAtFourTimesThePspsResolution) {
    DrawCall call;
    call.target_format = 1;
    call.dither.enabled = 1;
    call.dither.rows[0] = 0x1234;
    call.dither.rows[1] = 0x5678;
    call.dither.rows[2] = 0x9ABC;
    call.dither.rows[3] = 0xDEF0;
    call.blend.enabled = 1;
    call.blend.source = blend_fixed;
    call.blend.destination = blend_fixed;
    call.blend.fixed_a = 0xFFFFFF;
    call.blend.fixed_b = 0x123456;
    const StateSwitches plain;
    PipelineKey key = draw_pipeline_key(call, false, false, plain, true, {1920, 1088});
    EXPECT_EQ(key.sixteen_bit, 2u);
    EXPECT_EQ(key.dither, 1);
    EXPECT_EQ(key.dither_rows01, 0x56781234u);
    EXPECT_EQ(key.dither_rows23, 0xDEF09ABCu);
    EXPECT_EQ(key.pixel_scale_x, 4.0f);
    EXPECT_EQ(key.pixel_scale_y, 4.0f);
    EXPECT_EQ(key.blend_source, blend_fixed);  // no substitution: the program blends
    EXPECT_EQ(key.fixed_source, 0xFFFFFFu);
    EXPECT_EQ(key.fixed_destination, 0x123456u);
    // Clear mode keeps the format but never dithers; 8888 and the switch leave the path.
    call.clear_mode = 1;
    key = draw_pipeline_key(call, false, false, plain, true, {960, 544});
    EXPECT_EQ(key.sixteen_bit, 2u);
    EXPECT_EQ(key.dither, 0);
    call.clear_mode = 0;
    call.target_format = 3;
    EXPECT_EQ(draw_pipeline_key(call, false, false, plain).sixteen_bit, 0u);
    StateSwitches no_dither;
    no_dither.no_dither = true;
    call.target_format = 0;
    EXPECT_EQ(draw_pipeline_key(call, false, false, no_dither).sixteen_bit, 0u);
}

// A 32-bit draw blends in the program exactly when the blend unit has no such blend; min and
// max take no factors, so they stay with the blend unit whatever the factors say.
TEST(DrawState, ThirtyTwoBitDrawsTheBlendUnitCannotBlendBlendInTheProgram) {
    struct Case {
        uint32_t source, destination, equation, fixed_a, fixed_b;
        bool in_program;
    };
    const Case cases[] = {
        {2, 3, 0, 0, 0, false},
        {6, 3, 0, 0, 0, true},          // doubled source alpha
        {2, 9, 1, 0, 0, true},          // one minus doubled destination alpha
        {6, 9, 3, 0, 0, false},         // minimum
        {2, 3, 5, 0, 0, true},          // absolute difference
        {10, 10, 0, 0x404040, 0x202020, true},
        {10, 10, 0, 0x404040, 0xBFBFBF, false},  // complementary: one constant does both
        {10, 10, 2, 0xFFFFFF, 0x202020, false},  // the source becomes one
    };
    for (const Case& c : cases) {
        DrawCall call;
        call.target_format = 3;
        call.blend = {1, c.source, c.destination, c.equation, c.fixed_a, c.fixed_b};
        const PipelineKey key = draw_pipeline_key(call, false, false, StateSwitches{});
        EXPECT_EQ(key.shader_blend, c.in_program ? 1 : 0) << c.source << " " << c.destination << " " << c.equation;
        if (c.in_program) {
            // The program takes the GE's own codes and colours.
            EXPECT_EQ(key.blend_source, c.source);
            EXPECT_EQ(key.fixed_source, c.source == blend_fixed ? c.fixed_a : 0u);
            EXPECT_EQ(key.fixed_destination, c.destination == blend_fixed ? c.fixed_b : 0u);
        }
        call.blend.enabled = 0;
        EXPECT_EQ(draw_pipeline_key(call, false, false, StateSwitches{}).shader_blend, 0);
    }
}

TEST(TextureFlags, LevelBiasFollowsTheTargetWidthUnlessDetail) {
    DrawCall call;
    call.texture.enabled = 1;
    call.texture.min_filter = 6;  // linear, mipmaps blended
    const StateSwitches plain;
    auto bias = [](uint32_t flags) { return int32_t((flags >> 8) & 0xFFF) - 2048; };
    const uint32_t automatic = texture_flags(call, plain, 0, {3, false, false}, 1920);
    EXPECT_EQ(bias(automatic), 32);
    EXPECT_EQ(automatic & 0xE1u, 1u + 32u + 128u);
    const uint32_t detail = texture_flags(call, plain, 0, {3, false, true}, 1920);
    EXPECT_EQ(bias(detail), 0);
    EXPECT_NE(detail & (1u << 21), 0u);
    call.texture.level_mode = 1;
    call.texture.level_bias = -5000;
    EXPECT_EQ(bias(texture_flags(call, plain, 0, {3, false, false}, 1920)), -2048);  // clamped
    // Constant: the level offset alone, the upscale not added; the clamp bits kept.
    call.texture.level_bias = -20;
    call.texture.clamp_s = 1;
    const uint32_t constant = texture_flags(call, plain, 0, {3, false, false}, 960);
    EXPECT_EQ((constant >> 5) & 3u, 2u);
    EXPECT_EQ(bias(constant), -20);
    EXPECT_EQ(constant & 0x87u, 128u + 1u + 2u);
    call.texture.clamp_s = 0;
    // Slope: 16 log2 of the slope + offset + 16.
    call.texture.level_mode = 2;
    call.texture.level_bias = 0;
    call.texture.lod_slope = 1.0f;
    const uint32_t slope = texture_flags(call, plain, 0, {3, false, false}, 480);
    EXPECT_EQ(slope & 0x60u, 0x60u);
    EXPECT_EQ(bias(slope), ge_log16(1.0f) + 16);
    // One level: no level bits; mapping modes add their bits, on a render target too, which
    // is sampled at one level whatever it is asked.
    EXPECT_EQ(texture_flags(call, plain, 1, {1, false, false}, 1920), 1u + 8u + 16u);
    EXPECT_EQ(texture_flags(call, plain, 2, {1, false, false}, 1920), 1u + 8u);
    EXPECT_EQ(texture_flags(call, plain, 0, {1, true, false}, 1920), 1u + (1u << 20));
    EXPECT_EQ(texture_flags(call, plain, 2, {1, true, false}, 1920), 1u + 8u + (1u << 20));
    EXPECT_EQ(texture_flags(call, plain, 0, {3, true, true}, 1920), 1u + (1u << 20));
}

TEST(DrawBlocks, LayoutsOfTheThreeBlocks) {
    DrawCall call;
    call.lighting.ambient_color = 0x0000FF;
    call.lighting.ambient_alpha = 0x80;
    call.fog.end = 10;
    call.fog.scale = 0.5f;
    call.fog.color = 0xFF0000;
    call.lighting.lights[1].enabled = 1;
    call.lighting.lights[1].type = 2;
    call.lighting.lights[1].kind = 1;
    call.lighting.lights[1].position[0] = 3;
    call.lighting.lights[1].spot_cutoff = 0.5f;
    const EnvironmentBlock env = environment_block(call, {1, 2, 3, 4});
    EXPECT_EQ(env.ambient, (Vec4f{1, 0, 0, 128.0f / 255.0f}));
    EXPECT_EQ(env.fog, (Vec4f{10, 0.5f, 0, 0}));
    EXPECT_EQ(env.fog_color, (Vec4f{0, 0, 1, 1}));
    EXPECT_EQ(env.light_position[1], (Vec4f{3, 0, 0, 1}));
    EXPECT_EQ(env.light_position[0][3], 0.0f);
    EXPECT_EQ(env.light_direction[1][3], 2.0f);
    EXPECT_EQ(env.light_attenuation[1], (Vec4f{1, 0, 0, 1}));
    EXPECT_EQ(env.light_spot[1][1], 0.5f);
    EXPECT_EQ(env.depth, (Vec4f{1, 2, 3, 4}));

    call.material_color = 0x40FF8000u;
    call.lighting.emissive = 0x00FF00;
    call.lighting.specular_power = 8;
    call.lighting.light_mode = 1;
    call.lighting.reverse_normals = 1;
    call.lighting.material_update = 5;
    call.vertex_has_color = 1;
    call.view[2] = 0;
    call.view[6] = 3;
    call.view[10] = 4;
    MaterialColours material;
    EXPECT_TRUE(material.update(call));
    EXPECT_FALSE(material.update(call));  // the same generation
    const ObjectBlock lit = object_block(call, true, material, 2, {});
    EXPECT_EQ(lit.flags, (Vec4f{1, 1, 0, 5}));
    EXPECT_EQ(lit.emissive, (Vec4f{0, 1, 0, 8}));
    EXPECT_FLOAT_EQ(lit.material_ambient[3], 0x40 / 255.0f);
    EXPECT_EQ(lit.material_diffuse[3], 1.0f);
    EXPECT_EQ(lit.material_specular[3], 1.0f);
    EXPECT_EQ(lit.texture_map[0], 2.0f);
    EXPECT_EQ(lit.viewer, (Vec4f{0, 0.6f, 0.8f, 1}));
    EXPECT_EQ(lit.uv_remap, (Vec4f{1, 1, 0, 0}));
    const ObjectBlock placed = object_block(call, false, material, 0, {true, 240, 136, 48, 0});
    EXPECT_EQ(placed.flags, (Vec4f{0, 0, 0, 0}));
    EXPECT_EQ(placed.texture_map, (Vec4f{0, 0, 0, 0}));
    EXPECT_EQ(placed.uv_remap, (Vec4f{0.5f, 0.5f, 0.1f, 0}));

    // Raw: the component offsets, the material colour and the bones of a skinned format.
    float bones[96];
    for (int i = 0; i < 96; ++i) bones[i] = float(i);
    DrawCall raw;
    raw.vertex_type = 0x1 | 0x1C | 0x100 | 0x200 | (7u << 14);  // 8-bit uv, 8888, 8-bit position, 8 weights
    raw.raw_vertex_stride = 20;
    raw.bone_matrices = bones;
    raw.material_color = 0x11223344u;
    RawBlock block;
    EXPECT_EQ(raw_block(raw, true, 7, block), 32u + 64u * 8u);
    EXPECT_EQ(block.format[0], 20u);
    EXPECT_EQ(block.format[2] & 0xFFu, 0u);            // weights first
    EXPECT_EQ(block.format[2] >> 24, 0xFFu);           // no normal
    EXPECT_EQ(block.extra[0], 0x11223344u);
    EXPECT_EQ(block.extra[1], 7u);
    EXPECT_EQ(block.bones[7 * 4 + 3], (Vec4f{93, 94, 95, 0}));
    raw.bone_matrices = nullptr;
    EXPECT_EQ(raw_block(raw, false, 0, block), 32u);
    EXPECT_EQ(block.extra[0], 0xFFFFFFFFu);
}

struct Sink : DrawSink {
    std::vector<std::pair<uint64_t, size_t>> writes;
    std::vector<PlannedDraw> draws;
    std::vector<std::string> lines;
    void write_vertices(uint64_t offset, const void*, size_t bytes) override { writes.emplace_back(offset, bytes); }
    void write_indices(bool, uint64_t, const uint16_t*, size_t) override {}
    void flush_batch(const Batch&) override {}
    void draw(const PlannedDraw& d) override { draws.push_back(d); }
    void out_of_space(const char*) override {}
    void trace(const std::string& line) override { lines.push_back(line); }
};

DrawCall lit_triangle() {
    DrawCall call;
    call.primitive = 3;
    call.target_format = 3;
    call.lighting_enabled = 1;
    call.clip_enabled = 1;
    for (float* m : {call.world, call.view, call.projection})
        for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
    call.vertices.resize(3);
    return call;
}

TEST(DrawBlocks, BlocksArePlacedOnlyWhenTheyChange) {
    DrawPlanner planner;
    planner.uniform_alignment = 256;
    planner.begin_frame({0, 1u << 20, 0, 1u << 16}, {0, 0, 0});
    Sink sink;
    DrawCall call = lit_triangle();
    call.lighting_generation = 5;
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_TRUE(planner.plan(call, sink));
    auto blocks = [&](size_t bytes) {
        return std::count_if(sink.writes.begin(), sink.writes.end(), [&](auto& w) { return w.second == bytes; });
    };
    EXPECT_EQ(blocks(512), 1);
    EXPECT_EQ(blocks(256), 1);
    EXPECT_TRUE(sink.draws[1].merged);
    EXPECT_EQ(sink.draws[0].state.push.enables, 2u);  // lit
    call.lighting_generation = 6;
    call.fog.enabled = 1;
    ASSERT_TRUE(planner.plan(call, sink));
    EXPECT_EQ(blocks(512), 2);
    EXPECT_EQ(blocks(256), 1);  // the material did not change
    EXPECT_EQ(sink.draws[2].state.push.enables, 3u);  // lit and fogged
    // A new frame builds its own.
    planner.begin_frame({0, 1u << 20, 0, 1u << 16}, {0, 0, 0});
    ASSERT_TRUE(planner.plan(call, sink));
    EXPECT_EQ(blocks(512), 3);
    EXPECT_EQ(blocks(256), 2);
}

TEST(DrawPlanner, RawDrawsIndexTheirBytesAndRegisterForTheCheck) {
    uint8_t bytes[4 * 12] = {};
    DrawCall call = lit_triangle();
    call.lighting_enabled = 0;
    call.vertex_type = 0x180;  // float positions
    call.raw_vertices = bytes;
    call.raw_vertex_count = 4;
    call.raw_vertex_stride = 12;
    call.primitive = 4;
    DrawPlanner planner;
    planner.begin_frame({100, 1u << 20, 0, 1u << 16}, {0, 0, 0});
    Sink sink;
    ASSERT_TRUE(planner.plan(call, sink));
    ASSERT_EQ(sink.draws.size(), 1u);
    const PlannedDraw& d = sink.draws[0];
    EXPECT_TRUE(d.raw);
    EXPECT_TRUE(d.state.key.raw_vertices);
    EXPECT_EQ(d.element_count, 6u);
    EXPECT_EQ(d.first_instance, d.vertex_offset);
    EXPECT_EQ(d.vertex_offset % 16, 0u);
    EXPECT_TRUE(std::any_of(sink.writes.begin(), sink.writes.end(), [](auto& w) { return w.second == 48; }));
    // The same raw draw again joins the batch with the Raw block unchanged.
    ASSERT_TRUE(planner.plan(call, sink));
    EXPECT_TRUE(sink.draws[1].merged);
    // A raw sprite draw is not drawn.
    DrawCall sprite = call;
    sprite.primitive = 6;
    EXPECT_FALSE(planner.plan(sprite, sink));

    // With the check on, each raw draw takes its place in the capture; past 65536 it is not registered.
    DecodeCapture capture;
    DrawPlanner checked;
    checked.check_gpu_decode = true;
    checked.capture = &capture;
    checked.capture_slot = 1;
    checked.begin_frame({0, 1u << 20, 0, 1u << 16}, {0, 0, 0});
    call.vertices.resize(4);
    ASSERT_TRUE(checked.plan(call, sink));
    ASSERT_TRUE(checked.plan(call, sink));
    EXPECT_FALSE(sink.draws.back().merged);
    ASSERT_EQ(capture.draws.size(), 2u);
    EXPECT_EQ(capture.draws[1].first_vec4, kCheckSlotVec4 + 12u);
    EXPECT_EQ(capture.draws[1].first_vertex, 4u);
    EXPECT_EQ(capture.count, 8u);
    EXPECT_EQ(std::count(capture.used.begin(), capture.used.end(), 1), 8);
    capture.count = kCheckedVertices - 2;
    ASSERT_TRUE(checked.plan(call, sink));
    EXPECT_EQ(capture.draws.size(), 2u);
}

}  // namespace
