/*
 * Turns a PipelineKey into the fixed-function state and fragment constants of a Vulkan graphics
 * pipeline. pipeline_state does the assembly, translating the key's compare, stencil and blend
 * codes through the ge_ functions and splitting the packed stencil words into bit fields. Blending
 * takes one of two routes: the blend unit does it, or, for sixteen_bit and shader_blend keys, the
 * unit is switched off and the same codes go to the fragment program as constants.
 */
#include "kit/gpu/vulkan/pipeline_state.h"

#include <bit>

namespace halvard::gpu {

// Serves the depth test and the stencil test alike. The depth code arrives unmasked, so 7 and
// anything above it end up as greater-or-equal.
VkCompareOp ge_compare_op(uint32_t function) {
    switch (function) {
    case 0: return VK_COMPARE_OP_NEVER;
    case 1: return VK_COMPARE_OP_ALWAYS;
    case 2: return VK_COMPARE_OP_EQUAL;
    case 3: return VK_COMPARE_OP_NOT_EQUAL;
    case 4: return VK_COMPARE_OP_LESS;
    case 5: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case 6: return VK_COMPARE_OP_GREATER;
    default: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    }
}

// pipeline_state passes three bits, so 0, 6 and 7 are the codes that reach the default and keep
// the stored value.
VkStencilOp ge_stencil_op(uint32_t operation) {
    switch (operation) {
    case 1: return VK_STENCIL_OP_ZERO;
    case 2: return VK_STENCIL_OP_REPLACE;
    case 3: return VK_STENCIL_OP_INVERT;
    case 4: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case 5: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    default: return VK_STENCIL_OP_KEEP;
    }
}

namespace {
// Code 0 and 1 mean the colour of the other side: the source factor reads the destination and the
// other way round. Codes 10 and 18 both use the single blend constant Vulkan has. An unlisted code
// gives ONE for the source and ZERO for the destination, which under ADD replaces the target.
VkBlendFactor factor(uint32_t code, bool source) {
    switch (code) {
    case 0: return source ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_SRC_COLOR;
    case 1: return source ? VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 2:
    case 6: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 3:
    case 7: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 4:
    case 8: return VK_BLEND_FACTOR_DST_ALPHA;
    case 5:
    case 9: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 10: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 16: return VK_BLEND_FACTOR_ONE;
    case 17: return VK_BLEND_FACTOR_ZERO;
    case 18: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    default: return source ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
    }
}

// Moves an alpha factor to the fragment program's second output. The first output's alpha can then
// be stored in the target while a different alpha weights the colours.
VkBlendFactor second_source(VkBlendFactor f) {
    if (f == VK_BLEND_FACTOR_SRC_ALPHA) return VK_BLEND_FACTOR_SRC1_ALPHA;
    if (f == VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA) return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    return f;
}
}  // namespace

VkBlendFactor ge_source_factor(uint32_t code) { return factor(code, true); }
VkBlendFactor ge_destination_factor(uint32_t code) { return factor(code, false); }

PipelineState pipeline_state(const PipelineKey& key) {
    PipelineState s;
    s.depth_clamp = key.depth_clamp != 0 ? VK_TRUE : VK_FALSE;
    s.vertex_depth_clamp = key.depth_clamp != 0 ? 1 : 0;
    s.cull_mode = key.cull != 0 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    // The cull mode only ever names the back face, so this winding choice decides which triangles
    // are dropped.
    s.front_face = key.cull_clockwise != 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    s.dual_source = key.alpha_output == 3;

    auto& ds = s.depth_stencil;
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    ds.depthTestEnable = key.depth_test != 0 ? VK_TRUE : VK_FALSE;
    ds.depthWriteEnable = key.depth_write != 0 ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = ge_compare_op(key.depth_function);
    ds.depthBoundsTestEnable = VK_FALSE;
    // Bit 0 enables the test, then come three bits each for compare, fail, depth fail and pass.
    // For example 0x803 is enabled, compare 1 (always), fail 0 and depth fail 0 (keep), pass 2
    // (replace).
    ds.stencilTestEnable = (key.stencil_state & 1) != 0 ? VK_TRUE : VK_FALSE;
    VkStencilOpState op{};
    op.compareOp = ge_compare_op((key.stencil_state >> 1) & 7);
    op.failOp = ge_stencil_op((key.stencil_state >> 4) & 7);
    op.depthFailOp = ge_stencil_op((key.stencil_state >> 7) & 7);
    op.passOp = ge_stencil_op((key.stencil_state >> 10) & 7);
    op.reference = key.stencil_values & 0xFF;
    op.compareMask = (key.stencil_values >> 8) & 0xFF;
    op.writeMask = (key.stencil_values >> 16) & 0xFF;
    ds.front = op;
    ds.back = op;

    auto& b = s.blend;
    // Must stay the opposite of the condition on constant 9, or a draw would be blended twice or
    // not at all.
    b.blendEnable = key.blend_enable != 0 && key.sixteen_bit == 0 && key.shader_blend == 0 ? VK_TRUE : VK_FALSE;
    b.colorBlendOp = key.blend_equation == 1   ? VK_BLEND_OP_SUBTRACT
                     : key.blend_equation == 2 ? VK_BLEND_OP_REVERSE_SUBTRACT
                     : key.blend_equation == 3 ? VK_BLEND_OP_MIN
                     : key.blend_equation == 4 ? VK_BLEND_OP_MAX
                                               : VK_BLEND_OP_ADD;
    b.alphaBlendOp = VK_BLEND_OP_ADD;
    b.colorWriteMask = key.colour_mask & 0xF;
    b.srcColorBlendFactor = ge_source_factor(key.blend_source);
    b.dstColorBlendFactor = ge_destination_factor(key.blend_destination);
    if (s.dual_source) {
        b.srcColorBlendFactor = second_source(b.srcColorBlendFactor);
        b.dstColorBlendFactor = second_source(b.dstColorBlendFactor);
    }
    // These factors count only while blendEnable is set; otherwise the source alpha is written as
    // it is. Case 1 stores 0. Case 2 stores the constant's alpha where the source alpha is 1 and
    // keeps the target's where it is 0. Case 4 adds the two, and dual source (3) takes the default
    // and stores the first output's alpha.
    switch (key.alpha_output) {
    case 1:
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        break;
    case 2:
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    case 4:
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    default:
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        break;
    }

    auto& c = s.fragment_constants;
    c[0] = key.alpha_test;
    c[1] = key.colour_test != 0 ? 1 : 0;
    // The lowest bit is dropped here: a colour_test of 5 gives 1 in constant 1 and 2 in constant
    // 2.
    c[2] = key.colour_test >> 1;
    c[3] = key.colour_reference;
    c[4] = key.colour_test_mask;
    c[5] = key.sixteen_bit;
    c[6] = key.dither;
    c[7] = key.dither_rows01;
    c[8] = key.dither_rows23;
    c[9] = key.sixteen_bit != 0 || key.shader_blend != 0 ? key.blend_enable : 0;
    c[10] = key.blend_source;
    c[11] = key.blend_destination;
    c[12] = key.blend_equation;
    c[13] = key.fixed_source;
    c[14] = key.fixed_destination;
    // Constants are 32-bit words, so the float travels by its bits: 1.0 becomes 0x3F800000.
    c[15] = std::bit_cast<uint32_t>(key.pixel_scale_x);
    c[16] = std::bit_cast<uint32_t>(key.pixel_scale_y);
    return s;
}

}  // namespace halvard::gpu
