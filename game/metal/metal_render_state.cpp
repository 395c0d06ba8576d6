/*
 * Turns a GE draw call's blending, masks and tests into the small pipeline keys and the uniforms
 * the fragment shader reads. set_pipeline_key drives the work: a clear takes a short path of its
 * own, and other draws go through blending, write mask, alpha and colour tests, depth and stencil
 * in that order, because later steps read what earlier ones stored. Blending goes either to the
 * fixed-function key or, for sixteen, to the shader's uniforms. The stencil helpers deal with the
 * GE keeping stencil in the target's alpha, whose width depends on the format, while here the two
 * are separate.
 */
#include "game/metal/metal_render_state.h"

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

using halvard::gpu::BlendState;
using halvard::gpu::DrawCall;

namespace {

// target_format can also return 3, which has no name here and is treated as keeping all eight
// stencil bits.
constexpr uint32_t format_5650 = 0, format_5551 = 1, format_4444 = 2;
constexpr uint32_t op_keep = 0, op_zero = 1, op_replace = 2, op_invert = 3, op_incr = 4, op_decr = 5;

uint32_t target_format(const DrawCall& call) { return call.target_format & 3; }

// Operations 6 and 7 count as keep, in agreement with the table in to_stencil_operation.
bool changes_stencil(uint32_t operation) { return operation >= op_zero && operation <= op_decr; }

bool is_source_alpha(uint8_t factor) {
    return factor == mtl::source_alpha || factor == mtl::one_minus_source_alpha;
}

bool is_destination_alpha(uint8_t factor) {
    return factor == mtl::destination_alpha || factor == mtl::one_minus_destination_alpha;
}

// The GE factors 2..5 that source and destination share.
uint8_t shared_factor(uint32_t factor) {
    // Callers pass 2 to 5, so the default stands for 5.
    switch (factor) {
    case 2: return mtl::source_alpha;
    case 3: return mtl::one_minus_source_alpha;
    case 4: return mtl::destination_alpha;
    default: return mtl::one_minus_destination_alpha;
    }
}

}  // namespace

// The GE orders its functions differently from Metal: 1, always, becomes 7, and 4, less, becomes
// 1. The mask keeps the index inside the table.
uint8_t to_compare(uint32_t ge_function) {
    static constexpr uint8_t table[8] = {0, 7, 2, 5, 1, 3, 4, 6};
    return table[ge_function & 7];
}

// Keep, zero and replace share their numbers; GE invert 3 becomes 5, increment 4 becomes 3 and
// decrement 5 becomes 4. The unused 6 and 7 become keep.
uint8_t to_stencil_operation(uint32_t ge_operation) {
    static constexpr uint8_t table[8] = {0, 1, 2, 5, 3, 4, 0, 0};
    return table[ge_operation & 7];
}

// Red is the low byte, and the word's top byte is ignored in favour of the alpha argument:
// 0x0000FF gives red 1, green 0, blue 0.
float4 unpack_color(uint32_t word, float alpha) {
    return {static_cast<float>(word & 0xFF) / 255.0f, static_cast<float>((word >> 8) & 0xFF) / 255.0f,
            static_cast<float>((word >> 16) & 0xFF) / 255.0f, alpha};
}

// The top bits of the eight-bit stencil buffer that the target format really stores: four, one or
// all eight.
uint32_t kept_stencil_bits(uint32_t format) {
    if ((format & 3) == format_4444) return 0xF0;
    if ((format & 3) == format_5551) return 0x80;
    return 0xFF;
}

// Builds an extra pass to be drawn before the main one when a narrow stencil is incremented or
// decremented, as the hardware steps by 1 in the lowest of eight bits. With 4444, a stored 5 is
// first filled to 0x5F, so that adding 1 gives 0x60; for a decrement it becomes 0x50, and 0x4F
// follows. Use prelude only when this returns true, since it may be overwritten before a false
// return.
bool stencil_prelude(const PipelineKey& key, uint32_t format, PipelineKey& prelude) {
    const uint32_t kept = kept_stencil_bits(format);
    if (!key.depth.stencil || kept == 0xFF) return false;
    // Increment carries out of scratch bits all set, decrement borrows from scratch bits all clear.
    const auto fill = [](uint8_t op) -> uint8_t { return op == op_incr ? op_replace : op == op_decr ? op_zero : op_keep; };
    // Copying the key keeps the same tests, so each pixel takes the same fail, depth-fail or pass
    // branch as in the main draw.
    prelude = key;
    prelude.depth.fail = fill(key.depth.fail);
    prelude.depth.depth_fail = fill(key.depth.depth_fail);
    prelude.depth.pass = fill(key.depth.pass);
    if (prelude.depth.fail == op_keep && prelude.depth.depth_fail == op_keep && prelude.depth.pass == op_keep)
        return false;
    // Depth and colour stay untouched so that the main draw meets the same depth values; just the
    // scratch bits are written, 0x0F for 4444.
    prelude.depth.write = 0;
    prelude.depth.write_mask = static_cast<uint8_t>(~kept & 0xFF);
    prelude.render.write_mask = 0;
    return true;
}

// The reference as it reads back from the format once widened to eight bits. For 4444, 0x5A
// becomes 5 * 17 = 0x55; for 5551 the top bit alone decides between 0 and 255.
uint32_t stored_reference(const DrawCall& call) {
    const uint32_t r = call.stencil.reference & 0xFF;
    switch (target_format(call)) {
    case format_4444: return (r / 16) * 17;
    case format_5551: return r >= 128 ? 255 : 0;
    default: return r;
    }
}

// The one alpha value a passing pixel should store to match its stencil, or -1 if there is none.
// It needs alpha fully writable, as set mask bits protect, and a pass operation whose result does
// not depend on the old stencil.
int stencil_alpha(const DrawCall& call) {
    if (!call.stencil.enabled || target_format(call) == format_5650 || (call.alpha_mask & 0xFF) != 0) return -1;
    switch (call.stencil.depth_pass & 7) {
    case op_zero: return 0;
    case op_replace: return static_cast<int>(stored_reference(call));
    default: return -1;
    }
}

// Tells whether the target's alpha still matches the stencil buffer after the draw. It does when
// neither changes, or when stencil_alpha supplies the value that the pass operation stores.
bool alpha_follows_stencil(const DrawCall& call, bool depth_can_fail) {
    const uint32_t mask = call.alpha_mask & 0xFF;
    if (!call.stencil.enabled || target_format(call) == format_5650 || mask == 0xFF) return true;
    const uint32_t fail = call.stencil.fail & 7, depth_fail = call.stencil.depth_fail & 7,
                   pass = call.stencil.depth_pass & 7;
    // A pixel failing the stencil test writes no colour, so a change made there cannot reach
    // alpha. Function 1 always passes and never gets to the fail operation.
    if ((call.stencil.function & 7) != 1 && changes_stencil(fail)) return false;
    if (changes_stencil(depth_fail) && depth_can_fail) return false;
    // These results depend on the old stencil value, which a single constant alpha cannot express.
    if (pass == op_invert || pass == op_incr || pass == op_decr) return false;
    if (mask == 0) return true;
    // A partial mask keeps only the bits it leaves alone: only a draw that changes nothing follows.
    return !changes_stencil(fail) && !changes_stencil(depth_fail) && (pass == op_keep || pass > op_decr);
}

// Takes the write mask as an argument because set_pipeline_key asks before it has stored
// render.write_mask. Min and max ignore the factors, so they read no alpha.
bool blend_reads_source_alpha(const RenderKey& key, uint8_t write_mask) {
    return key.blend && (write_mask & mtl::rgb) && key.operation != mtl::min && key.operation != mtl::max &&
           (is_source_alpha(key.source) || is_source_alpha(key.destination));
}

bool blend_reads_destination_alpha(const RenderKey& key) {
    return key.blend && key.operation != mtl::min && key.operation != mtl::max && (key.write_mask & mtl::rgb) &&
           (is_destination_alpha(key.source) || is_destination_alpha(key.destination));
}

bool shader_blend_reads_destination_alpha(const FragmentUniforms& uniforms, uint8_t write_mask) {
    // These are raw GE factors: 4 and 5 are destination alpha and its inverse, 8 and 9 their
    // doubled forms.
    auto reads = [](uint32_t f) { return f == 4 || f == 5 || f == 8 || f == 9; };
    return uniforms.blend[0] && (write_mask & mtl::rgb) && uniforms.blend[3] <= 2 &&
           (reads(uniforms.blend[1]) || reads(uniforms.blend[2]));
}

// Maps GE blending to fixed-function factors. A single blend colour is available for two possible
// FIX colours, so the destination is settled first and the source then works with what is left.
// When blending is off, the rest of the key is not touched.
void translate_blend(const BlendState& blend, RenderKey& key, FragmentUniforms& uniforms, uint32_t& fix_colour) {
    key.blend = blend.enabled ? 1 : 0;
    if (!key.blend) return;
    const uint32_t equation = blend.equation;
    if (equation <= 4) {
        key.operation = static_cast<uint8_t>(equation);
        if (equation == 3 || equation == 4) {
            // Min and max ignore the factors.
            key.source = mtl::one;
            key.destination = mtl::one;
            return;
        }
    } else {
        not_emulated("blend equation (drawn as ADD)", equation);
        key.operation = mtl::add;
    }
    uint32_t source = blend.source, destination = blend.destination;
    if (source >= 6 && source <= 9) {
        not_emulated("doubled blend source factor (drawn single)", source);
        // Doubled factors sit four above their single forms, so 8 becomes 4, destination alpha.
        source -= 4;
    }
    if (destination >= 6 && destination <= 9) {
        not_emulated("doubled blend destination factor (drawn single)", destination);
        destination -= 4;
    }
    // Factors 0 and 1 mean the other side's colour: source colour here, destination colour for the
    // source below. Unknown factors end as zero here and one there, which is a plain overwrite
    // under ADD.
    if (destination == 0) key.destination = mtl::source_color;
    else if (destination == 1) key.destination = mtl::one_minus_source_color;
    else if (destination <= 5) key.destination = shared_factor(destination);
    else if (destination == 10) {
        const uint32_t fix = blend.fixed_b & 0xFFFFFF;
        // White and black need no blend colour, which leaves it free for the other side.
        if (fix == 0xFFFFFF) key.destination = mtl::one;
        else if (fix == 0) key.destination = mtl::zero;
        else {
            key.destination = mtl::blend_color;
            fix_colour = fix;
        }
    } else key.destination = mtl::zero;

    if (source == 0) key.source = mtl::destination_color;
    else if (source == 1) key.source = mtl::one_minus_destination_color;
    else if (source <= 5) key.source = shared_factor(source);
    else if (source == 10) {
        const uint32_t fix = blend.fixed_a & 0xFFFFFF;
        if (fix == 0xFFFFFF) key.source = mtl::one;
        else if (fix == 0) key.source = mtl::zero;
        else if (destination == 0 || destination == 1) {
            // The destination factor reads the source colour here, so multiplying that colour in
            // the shader would change both terms. FIX B is not in use in this case, so the blend
            // colour is free.
            key.source = mtl::blend_color;
            fix_colour = fix;
        } else {
            // The one blend colour may be FIX B's: the shader multiplies the colour by FIX A instead.
            key.source = mtl::one;
            uniforms.fix = unpack_color(fix, 1.0f);
        }
    } else key.source = mtl::one;
}

// Hands the GE's own factor and equation numbers to the shader, doubled factors included, along
// with both FIX colours.
void shader_blend(const BlendState& blend, FragmentUniforms& uniforms) {
    if (!blend.enabled) return;
    uniforms.blend = {1, blend.source & 15, blend.destination & 15, blend.equation & 7};
    uniforms.fix_source = unpack_color(blend.fixed_a, 1.0f);
    uniforms.fix_destination = unpack_color(blend.fixed_b, 1.0f);
}

// Writes just the fields a draw needs: fix_colour, stencil_reference and alpha_follows are each
// left alone on some paths, so key, uniforms and result must arrive holding their defaults.
void set_pipeline_key(const DrawCall& call, bool sixteen, bool no_color_test, PipelineKey& key,
                      FragmentUniforms& uniforms, DrawStateResult& result) {
    RenderKey& render = key.render;
    DepthStencilKey& depth = key.depth;
    render.sixteen = sixteen ? 1 : 0;
    if (call.clear_mode) {
        // Clear flags are 1 for colour, 2 for alpha and stencil, 4 for depth, so 5 clears colour
        // and depth.
        render.write_mask = static_cast<uint8_t>(((call.clear_flags & 1) ? mtl::rgb : 0) |
                                                 ((call.clear_flags & 2) ? mtl::alpha : 0));
        depth.compare = mtl::compare_always;
        depth.write = (call.clear_flags & 4) ? 1 : 0;
        if ((call.clear_flags & 2) && target_format(call) != format_5650) {
            // Function 1 always passes and every outcome replaces, so the stencil takes the
            // reference wherever the clear draws.
            depth.stencil = 1;
            depth.function = 1;
            depth.fail = depth.depth_fail = depth.pass = op_replace;
            depth.compare_mask = depth.write_mask = 0xFF;
            // The clear value is the top byte of the colour: 0x80FFFFFF clears the stencil to
            // 0x80. It comes from the last vertex if vertices carry or are lit to a colour,
            // otherwise from the material.
            uint32_t colour = call.material_color;
            if ((call.vertex_has_color || call.lighting_enabled) && !call.vertices.empty())
                colour = call.vertices.back().color;
            result.stencil_reference = colour >> 24;
        }
        return;
    }

    if (sixteen) shader_blend(call.blend, uniforms);
    else translate_blend(call.blend, render, uniforms, result.fix_colour);

    uint8_t write_mask = 0;
    static constexpr uint8_t channel_bits[3] = {mtl::red, mtl::green, mtl::blue};
    bool partial = false;
    for (int channel = 0; channel < 3; ++channel) {
        const uint32_t byte = (call.color_mask >> (8 * channel)) & 0xFF;
        // Set mask bits protect, so 0xFF blocks a channel; a partly protected channel is written
        // whole and reported.
        if (byte != 0xFF) write_mask |= channel_bits[channel];
        if (byte != 0 && byte != 0xFF) partial = true;
    }
    if (partial) not_emulated("partial colour write mask", call.color_mask);

    const int s = stencil_alpha(call);
    if (s >= 0) {
        uniforms.stencil = {1, static_cast<uint32_t>(s), 0, 0};
        write_mask |= mtl::alpha;
        // Alpha now carries the stencil value, so blending by source alpha needs the real one from
        // a second output. This reads the factors translate_blend stored and has to come after it.
        // Sixteen blends in the shader and does not need it.
        if (!sixteen) render.dual_source = blend_reads_source_alpha(render, write_mask) ? 1 : 0;
    }
    render.write_mask = write_mask;

    // Function 1 passes everything, so the test is left out of the pipeline even when enabled.
    render.alpha_test = (call.alpha_test.function & 7) == 1 ? 0 : (call.alpha_test.enabled ? 1 : 0);
    uniforms.alpha_test = {call.alpha_test.function, call.alpha_test.reference & 0xFF, call.alpha_test.mask & 0xFF,
                           0};

    const bool color_test = call.color_test.enabled && !no_color_test && (call.color_test.function & 3) != 1;
    render.color_test = color_test ? 1 : 0;
    uniforms.color_test = {call.color_test.function & 3, call.color_test.reference & 0xFFFFFF,
                           call.color_test.mask & 0xFFFFFF, 0};
    result.color_test_drawn = color_test;

    if (call.depth.test_enabled) {
        depth.compare = to_compare(call.depth.function);
        depth.write = call.depth.write_enabled ? 1 : 0;
    } else {
        depth.compare = mtl::compare_always;
        // With the depth test off nothing is written to depth, whatever write_enabled says.
        depth.write = 0;
    }

    depth.stencil = (call.stencil.enabled && target_format(call) != format_5650) ? 1 : 0;
    if (depth.stencil) {
        depth.function = static_cast<uint8_t>(call.stencil.function & 7);
        depth.fail = static_cast<uint8_t>(call.stencil.fail & 7);
        depth.depth_fail = static_cast<uint8_t>(call.stencil.depth_fail & 7);
        depth.pass = static_cast<uint8_t>(call.stencil.depth_pass & 7);
        // The stencil's bits of the format are the top bits of the stencil buffer, the rest
        // scratch; the reference's scratch bits are set for a prelude's replace to copy.
        const uint32_t kept = kept_stencil_bits(call.target_format);
        const uint32_t mask = call.stencil.mask & 0xFF;
        uint32_t compare = mask;
        // Folds both halves of the mask into the top four bits, so 0x21 gives 2 | 1 = 3 and then
        // 0x30. For 5551 below, any set bit selects the top bit.
        if (target_format(call) == format_4444) compare = ((mask >> 4 | mask) & 0x0F) << 4;
        if (target_format(call) == format_5551) compare = mask != 0 ? 0x80 : 0;
        depth.compare_mask = static_cast<uint8_t>(compare);
        // Protected alpha bits protect the stencil too: alpha_mask 0x30 with 4444 leaves 0xC0
        // writable.
        depth.write_mask = static_cast<uint8_t>(~call.alpha_mask & kept);
        // With 4444 a reference of 0x5A becomes 0x50 | 0x0F = 0x5F.
        result.stencil_reference = (call.stencil.reference & kept) | (~kept & 0xFF);
        // Needs depth.compare from above: with compare_always no pixel can fail on depth, so the
        // depth-fail operation does not matter.
        result.alpha_follows = alpha_follows_stencil(call, depth.compare != mtl::compare_always);
    }
}

}  // namespace skelda::gpu::metal_backend
