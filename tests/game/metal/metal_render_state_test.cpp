/*
 * Checks how a draw call's state is turned into a Metal pipeline key, fragment uniforms and a
 * small result record. Most tests fill a DrawCall by hand, send it through key_of, which calls
 * set_pipeline_key, and compare the outputs with numbers worked out beforehand; helpers such as
 * stencil_alpha and to_compare are also called directly. Inputs use the call's own numbering,
 * while the key holds Metal values for blending and depth compare but keeps the call's numbers for
 * stencil operations. The reports of unemulated state are remembered between calls, so their test
 * depends on what ran earlier in the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "game/metal/metal_render_state.h"

namespace {

namespace mb = skelda::gpu::metal_backend;
namespace mtl = skelda::gpu::metal_backend::mtl;
using halvard::gpu::DrawCall;

// Holds everything set_pipeline_key writes for one call, so a test can check that the key, the
// uniforms and the result agree.
struct Keyed {
    mb::PipelineKey key;
    mb::FragmentUniforms uniforms;
    mb::DrawStateResult result;
};

Keyed key_of(const DrawCall& call, bool sixteen = false) {
    Keyed out;
    // The third argument switches colour tests off. It stays false here, so TestsAndDepth calls
    // set_pipeline_key itself to try it.
    mb::set_pipeline_key(call, sixteen, false, out.key, out.uniforms, out.result);
    return out;
}

// Turns the stencil on with function 1, ALWAYS, so its fail operation cannot come into play until
// a test overwrites the function.
DrawCall stencil_draw(uint32_t format, uint32_t pass, uint32_t reference) {
    DrawCall call;
    call.target_format = format;
    call.stencil.enabled = 1;
    call.stencil.function = 1;
    call.stencil.depth_pass = pass;
    call.stencil.reference = reference;
    return call;
}

TEST(MetalRenderState, StencilReplaceStoresTheAlphaTheFormatKeeps) {
    // The stencil buffer's reference: the format's bits on top, the scratch bits below set.
    struct Case {
        uint32_t format;
        uint32_t reference;
        uint32_t stored;
        uint32_t buffer;
    };
    // 0x9C is 1001 1100. Format 2 keeps the top four bits: 9 widens to 0x99 as alpha, and the
    // buffer gets 0x90 | 0x0F = 0x9F. Format 1 keeps one bit: 0x9C gives 0xFF for both, while 0x7F
    // gives alpha 0 and buffer 0x7F. Format 3 keeps all eight bits.
    for (const Case c : {Case{2, 0x9C, 0x99, 0x9F}, Case{1, 0x9C, 0xFF, 0xFF}, Case{1, 0x7F, 0, 0x7F},
                         Case{3, 0x9C, 0x9C, 0x9C}}) {
        SCOPED_TRACE(c.format);
        const DrawCall call = stencil_draw(c.format, 2, c.reference);
        EXPECT_EQ(mb::stored_reference(call), c.stored);
        const Keyed k = key_of(call);
        EXPECT_EQ(k.uniforms.stencil[0], 1u);
        EXPECT_EQ(k.uniforms.stencil[1], c.stored);
        EXPECT_EQ(k.result.stencil_reference, c.buffer);
        // The stored value reaches the target as the fragment's alpha, so alpha writes have to be
        // on for the two to agree.
        EXPECT_TRUE(k.key.render.write_mask & mtl::alpha);
        EXPECT_TRUE(k.result.alpha_follows);
        EXPECT_EQ(k.key.depth.stencil, 1);
        EXPECT_EQ(k.key.depth.pass, 2);
    }
    // A 5650 target has no stencil at all.
    const Keyed none = key_of(stencil_draw(0, 2, 0x9C));
    // Format 0 has no alpha bits to hold a stencil, so the same replace leaves the stencil, the
    // stored alpha and alpha writes all off.
    EXPECT_EQ(none.key.depth.stencil, 0);
    EXPECT_EQ(none.uniforms.stencil[0], 0u);
    EXPECT_FALSE(none.key.render.write_mask & mtl::alpha);
}

TEST(MetalRenderState, AlphaFollowsTheStencilOnlyWhileItCan) {
    struct Case {
        const char* name;
        uint32_t function, fail, depth_fail, pass, alpha_mask;
        bool depth_can_fail;
        // -1 means there is no constant to write as alpha, because the pass operation keeps the
        // old value, depends on it, or is masked.
        int stored;
        bool follows;
    };
    // Alpha is written along with colour, so it can mirror only what happens to fragments that
    // pass. A replace on stencil fail breaks the match under function 2, which can fail, but not
    // under function 1. A zero on depth fail breaks it where depth can fail. Under mask 0x0F the
    // replace and the zero both give up the match, while 0xFF protects every bit, so inverting on
    // all three outcomes changes nothing.
    const Case cases[] = {
        {"incr on pass", 1, 0, 0, 4, 0, false, -1, false},
        {"zero on pass", 1, 0, 0, 1, 0, false, 0, true},
        {"keep everywhere", 1, 0, 0, 0, 0, false, -1, true},
        {"replace on a failing test", 2, 2, 0, 0, 0, false, -1, false},
        {"replace on fail, test always", 1, 2, 0, 0, 0, false, -1, true},
        {"depth fail zero, depth always", 2, 0, 1, 0, 0, false, -1, true},
        {"depth fail zero, depth can fail", 2, 0, 1, 0, 0, true, -1, false},
        {"mask 0x0F keeping", 2, 0, 0, 0, 0x0F, true, -1, true},
        {"mask 0x0F replacing", 1, 0, 0, 2, 0x0F, false, -1, false},
        {"mask 0x0F depth fail zero, depth always", 2, 0, 1, 0, 0x0F, false, -1, false},
        {"mask 0xFF writes nothing", 2, 3, 3, 3, 0xFF, true, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawCall call = stencil_draw(3, c.pass, 0x40);
        call.stencil.function = c.function;
        call.stencil.fail = c.fail;
        call.stencil.depth_fail = c.depth_fail;
        call.alpha_mask = c.alpha_mask;
        EXPECT_EQ(mb::stencil_alpha(call), c.stored);
        EXPECT_EQ(mb::alpha_follows_stencil(call, c.depth_can_fail), c.follows);
    }
    // Through the key, depth "can fail" is the depth test being on.
    DrawCall call = stencil_draw(3, 0, 0);
    call.stencil.depth_fail = 1;
    // The depth test is still off, so the zero on depth fail cannot happen and does not count.
    EXPECT_TRUE(key_of(call).result.alpha_follows);
    call.depth.test_enabled = 1;
    // Function 4 is less-than, which can fail. The stencil may then be zeroed at a pixel whose
    // colour and alpha are not written.
    call.depth.function = 4;
    EXPECT_FALSE(key_of(call).result.alpha_follows);
    EXPECT_EQ(key_of(call).key.depth.write_mask, 0xFF);
    call.alpha_mask = 0x0F;
    // Bits set in alpha_mask are protected, so the write mask is the complement: 0x0F gives 0xF0,
    // and the untouched mask above gives 0xFF.
    EXPECT_EQ(key_of(call).key.depth.write_mask, 0xF0);
}

TEST(MetalRenderState, ClearKeys) {
    DrawCall call;
    call.clear_mode = 1;
    // 3 asks for colour and for alpha with the stencil; 4, used further down, asks for depth.
    call.clear_flags = 3;
    call.target_format = 3;
    call.vertex_has_color = 1;
    call.vertices.resize(2);
    // The stencil value is the top byte of the second vertex's colour: 0x5A112233 gives 0x5A.
    call.vertices[1].color = 0x5A112233u;
    Keyed k = key_of(call);
    EXPECT_EQ(k.key.render.write_mask, mtl::rgb | mtl::alpha);
    EXPECT_EQ(k.key.render.blend, 0);
    // A clear must reach every pixel, so depth may not reject any. Depth is not written because
    // flag 4 is missing.
    EXPECT_EQ(k.key.depth.compare, mtl::compare_always);
    EXPECT_EQ(k.key.depth.write, 0);
    EXPECT_EQ(k.key.depth.stencil, 1);
    // This is the call's number for ALWAYS, unlike compare above, which holds Metal's. With
    // replace on all three outcomes the reference is written whatever happens.
    EXPECT_EQ(k.key.depth.function, 1);
    EXPECT_EQ(k.key.depth.fail, 2);
    EXPECT_EQ(k.key.depth.depth_fail, 2);
    EXPECT_EQ(k.key.depth.pass, 2);
    EXPECT_EQ(k.key.depth.compare_mask, 0xFF);
    EXPECT_EQ(k.result.stencil_reference, 0x5Au);
    EXPECT_EQ(k.uniforms.stencil[0], 0u);  // a clear writes its own alpha
    // Without vertex colours or lighting the material's alpha is the stencil.
    call.vertex_has_color = 0;
    call.material_color = 0x33000000u;
    EXPECT_EQ(key_of(call).result.stencil_reference, 0x33u);
    call.clear_flags = 4;
    k = key_of(call);
    // With flag 4 alone just the depth changes; writing colour or stencil here would destroy
    // contents the clear was not asked to touch.
    EXPECT_EQ(k.key.render.write_mask, 0);
    EXPECT_EQ(k.key.depth.write, 1);
    EXPECT_EQ(k.key.depth.stencil, 0);
}

DrawCall blended(uint32_t source, uint32_t destination, uint32_t equation) {
    DrawCall call;
    call.target_format = 3;
    call.blend.enabled = 1;
    call.blend.source = source;
    call.blend.destination = destination;
    call.blend.equation = equation;
    return call;
}

TEST(MetalRenderState, FixedFunctionBlendFactorsAndEquations) {
    // The source, destination and equation are the call's numbers, where factor 10 is FIX; the
    // key_ fields are Metal's. shader_fix is the factor left for the fragment shader, 0 when it
    // has none to apply.
    struct Case {
        const char* name;
        uint32_t source, destination, equation, fix_a, fix_b;
        uint8_t key_source, key_destination, operation;
        uint32_t fix_colour;
        float shader_fix;
    };
    // Metal has a single blend colour, so with two FIX factors B takes it and A is multiplied in
    // by the shader: 0x80 becomes 128/255, and the pipeline factor is one. When the destination
    // factor is the source colour, scaling the source in the shader would change that factor too,
    // so A takes the blend colour instead. White and black need neither.
    const Case cases[] = {
        {"SA / 1-SA", 2, 3, 0, 0, 0, mtl::source_alpha, mtl::one_minus_source_alpha, mtl::add, 0, 0},
        {"DC / SC", 0, 0, 1, 0, 0, mtl::destination_color, mtl::source_color, mtl::subtract, 0, 0},
        {"1-DC / 1-SC", 1, 1, 2, 0, 0, mtl::one_minus_destination_color, mtl::one_minus_source_color,
         mtl::reverse_subtract, 0, 0},
        {"min ignores factors", 2, 3, 3, 0, 0, mtl::one, mtl::one, mtl::min, 0, 0},
        {"max ignores factors", 4, 5, 4, 0, 0, mtl::one, mtl::one, mtl::max, 0, 0},
        {"absolute difference as add", 2, 3, 5, 0, 0, mtl::source_alpha, mtl::one_minus_source_alpha, mtl::add, 0,
         0},
        {"doubled drawn single", 6, 9, 0, 0, 0, mtl::source_alpha, mtl::one_minus_destination_alpha, mtl::add, 0, 0},
        {"FIX A white is one", 10, 3, 0, 0xFFFFFF, 0, mtl::one, mtl::one_minus_source_alpha, mtl::add, 0, 0},
        {"FIX A black is zero", 10, 3, 0, 0, 0, mtl::zero, mtl::one_minus_source_alpha, mtl::add, 0, 0},
        {"FIX A grey in the shader", 10, 3, 0, 0x808080, 0, mtl::one, mtl::one_minus_source_alpha, mtl::add, 0,
         128.0f / 255.0f},
        {"FIX A as blend colour with SC", 10, 0, 0, 0x102030, 0, mtl::blend_color, mtl::source_color, mtl::add,
         0x102030, 0},
        {"both FIX", 10, 10, 0, 0x808080, 0x404040, mtl::one, mtl::blend_color, mtl::add, 0x404040,
         128.0f / 255.0f},
        {"factors 11..15", 12, 14, 0, 0, 0, mtl::one, mtl::zero, mtl::add, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawCall call = blended(c.source, c.destination, c.equation);
        call.blend.fixed_a = c.fix_a;
        call.blend.fixed_b = c.fix_b;
        const Keyed k = key_of(call);
        EXPECT_EQ(k.key.render.blend, 1);
        EXPECT_EQ(k.key.render.source, c.key_source);
        EXPECT_EQ(k.key.render.destination, c.key_destination);
        EXPECT_EQ(k.key.render.operation, c.operation);
        EXPECT_EQ(k.result.fix_colour, c.fix_colour);
        // The shader factors in the table are grey, so checking red and blue is enough. The fourth
        // lane marks whether there is a factor at all.
        EXPECT_FLOAT_EQ(k.uniforms.fix[0], c.shader_fix);
        EXPECT_FLOAT_EQ(k.uniforms.fix[2], c.shader_fix);
        EXPECT_EQ(k.uniforms.fix[3], c.shader_fix != 0 ? 1.0f : 0.0f);
    }
}

TEST(MetalRenderState, UnemulatedStateIsReportedOnce) {
    testing::internal::CaptureStdout();
    // The outputs are fresh for each key_of, so the memory of what was reported lives elsewhere
    // and outlasts the test. Equation 6, source 7, destination 8 and mask 0x80 must therefore stay
    // unused by tests that run before this one.
    key_of(blended(2, 3, 6));
    key_of(blended(2, 3, 6));
    key_of(blended(7, 3, 0));
    key_of(blended(2, 8, 0));
    DrawCall masked;
    // This blocks a single bit of red. Metal masks whole channels, so the draw still writes all of
    // red, green and blue.
    masked.color_mask = 0x000080;
    const Keyed k = key_of(masked);
    key_of(masked);
    const std::string out = testing::internal::GetCapturedStdout();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[metal] blend equation (drawn as ADD) 0x6 is not emulated\n"), 1u);
    EXPECT_EQ(count("[metal] doubled blend source factor (drawn single) 0x7 is not emulated\n"), 1u);
    EXPECT_EQ(count("[metal] doubled blend destination factor (drawn single) 0x8 is not emulated\n"), 1u);
    EXPECT_EQ(count("[metal] partial colour write mask 0x80 is not emulated\n"), 1u);
    EXPECT_EQ(k.key.render.write_mask, mtl::rgb);
}

TEST(MetalRenderState, ColourWriteMaskAndDualSource) {
    DrawCall call;
    // Set bits block writing. The middle byte is green, so red and blue remain.
    call.color_mask = 0x00FF00;
    EXPECT_EQ(key_of(call).key.render.write_mask, mtl::red | mtl::blue);

    // SA / 1-SA on a draw storing the stencil reads the fragment's own alpha from the second output.
    DrawCall stored = blended(2, 3, 0);
    // The first output's alpha carries the stencil value, so a source-alpha factor would blend
    // with the wrong number without the second output.
    stored.stencil.enabled = 1;
    stored.stencil.function = 1;
    stored.stencil.depth_pass = 2;
    EXPECT_EQ(key_of(stored).key.render.dual_source, 1);
    // MIN, and MAX below, ignore the blend factors, so nothing needs the fragment's own alpha.
    stored.blend.equation = 3;
    EXPECT_EQ(key_of(stored).key.render.dual_source, 0);
    stored.blend.equation = 4;
    EXPECT_EQ(key_of(stored).key.render.dual_source, 0);
    // Without a stored alpha the plain alpha is the fragment's.
    DrawCall plain = blended(2, 3, 0);
    EXPECT_EQ(key_of(plain).key.render.dual_source, 0);
    // The 16-bit path blends in the shader: no dual source, no pipeline blend.
    stored.blend.equation = 0;
    // The equation is back to ADD, so the missing dual source comes from the 16-bit argument and
    // not from MIN or MAX.
    const Keyed sixteen = key_of(stored, true);
    EXPECT_EQ(sixteen.key.render.dual_source, 0);
    EXPECT_EQ(sixteen.key.render.blend, 0);
    EXPECT_EQ(sixteen.key.render.sixteen, 1);
}

TEST(MetalRenderState, ShaderBlendKeepsTheGeNumbers) {
    // Doubled destination alpha, FIX and absolute difference reach the shader as they are, whereas
    // the pipeline path draws doubled factors single and equation 5 as ADD.
    DrawCall call = blended(8, 10, 5);
    call.blend.fixed_a = 0x0000FF;
    call.blend.fixed_b = 0xFF0000;
    const Keyed k = key_of(call, true);
    EXPECT_EQ(k.uniforms.blend, (mb::uint4{1, 8, 10, 5}));
    // Red is the low byte, so 0x0000FF becomes {1, 0, 0, 1} and 0xFF0000 becomes {0, 0, 1, 1}.
    EXPECT_EQ(k.uniforms.fix_source, (mb::float4{1, 0, 0, 1}));
    EXPECT_EQ(k.uniforms.fix_destination, (mb::float4{0, 0, 1, 1}));
    EXPECT_TRUE(mb::shader_blend_reads_destination_alpha(k.uniforms, mtl::rgb) == false);  // equation 5
    mb::FragmentUniforms reading;
    // Equation 2 uses its factors, so source factor 8 needs the destination alpha, but only while
    // a colour channel is written.
    reading.blend = {1, 8, 0, 2};
    EXPECT_TRUE(mb::shader_blend_reads_destination_alpha(reading, mtl::red));
    EXPECT_FALSE(mb::shader_blend_reads_destination_alpha(reading, mtl::alpha));
}

TEST(MetalRenderState, DestinationAlphaReads) {
    mb::RenderKey key;
    key.blend = 1;
    key.source = mtl::destination_alpha;
    key.write_mask = mtl::rgb;
    EXPECT_TRUE(mb::blend_reads_destination_alpha(key));
    // MAX ignores the factors, so the destination-alpha factor still in the key no longer counts
    // as a read.
    key.operation = mtl::max;
    EXPECT_FALSE(mb::blend_reads_destination_alpha(key));
    key.operation = mtl::add;
    key.write_mask = mtl::alpha;
    EXPECT_FALSE(mb::blend_reads_destination_alpha(key));
}

TEST(MetalRenderState, TestsAndDepth) {
    DrawCall call;
    // The reference and mask are cut to eight bits, 0x1234 to 0x34 and 0x1FF to 0xFF. The uniforms
    // are filled even though the key leaves the test out.
    call.alpha_test = {1, 1, 0x1234, 0x1FF};  // ALWAYS: off in the key
    // Colour values are cut to 24 bits, so the top byte 0x12 of the reference disappears.
    call.color_test = {1, 2, 0x12345678, 0xFFFFFFFF};
    call.depth.test_enabled = 1;
    call.depth.function = 7;
    call.depth.write_enabled = 1;
    Keyed k = key_of(call);
    EXPECT_EQ(k.key.render.alpha_test, 0);
    EXPECT_EQ(k.uniforms.alpha_test, (mb::uint4{1, 0x34, 0xFF, 0}));
    EXPECT_EQ(k.key.render.color_test, 1);
    EXPECT_TRUE(k.result.color_test_drawn);
    EXPECT_EQ(k.uniforms.color_test, (mb::uint4{2, 0x345678, 0xFFFFFF, 0}));
    // Function 7 is greater-or-equal, which Metal numbers 6.
    EXPECT_EQ(k.key.depth.compare, 6);
    EXPECT_EQ(k.key.depth.write, 1);
    call.alpha_test.function = 4;
    call.color_test.function = 1;  // ALWAYS is compiled out
    call.depth.test_enabled = 0;
    k = key_of(call);
    EXPECT_EQ(k.key.render.alpha_test, 1);
    EXPECT_EQ(k.key.render.color_test, 0);
    EXPECT_EQ(k.key.depth.compare, mtl::compare_always);
    // Turning the depth test off also stops depth writes, although write_enabled is still 1.
    EXPECT_EQ(k.key.depth.write, 0);
    // The switch turns colour tests off.
    call.color_test.function = 2;
    mb::PipelineKey key;
    mb::FragmentUniforms uniforms;
    mb::DrawStateResult result;
    // Function 2 would bring the colour test back into the key, so the 0 below is due to the third
    // argument alone.
    mb::set_pipeline_key(call, false, true, key, uniforms, result);
    EXPECT_EQ(key.render.color_test, 0);
}

TEST(MetalRenderState, CompareAndStencilOperationTables) {
    // The index is the call's number and the value is Metal's; less-than, for example, is 4 in the
    // call and 1 in Metal.
    const uint8_t compare[8] = {0, 7, 2, 5, 1, 3, 4, 6};
    // Invert, increment and decrement are 3, 4 and 5 in the call but 5, 3 and 4 in Metal. The
    // unused numbers 6 and 7 fall back to keep.
    const uint8_t operation[8] = {0, 1, 2, 5, 3, 4, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(mb::to_compare(i), compare[i]);
        EXPECT_EQ(mb::to_compare(i + 8), compare[i]);  // the low three bits
        EXPECT_EQ(mb::to_stencil_operation(i), operation[i]);
    }
}

}  // namespace
