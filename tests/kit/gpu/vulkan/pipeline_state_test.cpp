// How a key maps onto the pipeline's fixed-function state and specialisation constants.

#include <gtest/gtest.h>

#include <bit>

#include "kit/gpu/vulkan/pipeline_state.h"

namespace {

using namespace halvard::gpu;

// Fills keys by hand, passes them to pipeline_state and reads the Vulkan structures and constants
// it returns, so no pipeline is created. The ge_ functions that translate single codes are tested
// alone first, including codes beyond their tables. The later tests use whole keys, because some
// fields change what others produce: alpha_output decides which alpha the colour factors read, and
// sixteen_bit switches the blend unit off.
TEST(PipelineState, GeFunctionsAndOperationsMap) {
    // Indexed by GE function. The order differs from VkCompareOp, where ALWAYS comes last, so a
    // code cannot simply be cast.
    const VkCompareOp compare[] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_ALWAYS,         VK_COMPARE_OP_EQUAL,
                                   VK_COMPARE_OP_NOT_EQUAL,     VK_COMPARE_OP_LESS,           VK_COMPARE_OP_LESS_OR_EQUAL,
                                   VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_GREATER_OR_EQUAL};
    for (uint32_t f = 0; f < 8; ++f) EXPECT_EQ(ge_compare_op(f), compare[f]) << f;
    // Codes above 7 act like 7. They are not masked, since 12 & 7 = 4 would give LESS.
    EXPECT_EQ(ge_compare_op(12), VK_COMPARE_OP_GREATER_OR_EQUAL);
    // Increment and decrement stop at the ends of the range instead of wrapping, and the codes 6
    // and 7 leave the stencil value alone.
    const VkStencilOp ops[] = {VK_STENCIL_OP_KEEP,   VK_STENCIL_OP_ZERO,
                               VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INVERT,
                               VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                               VK_STENCIL_OP_KEEP,   VK_STENCIL_OP_KEEP};
    for (uint32_t o = 0; o < 8; ++o) EXPECT_EQ(ge_stencil_op(o), ops[o]) << o;
}

TEST(PipelineState, FactorCodes) {
    struct Row {
        uint32_t code;
        VkBlendFactor source, destination;
    } rows[] = {
        {0, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_SRC_COLOR},
        {1, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
        {2, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
        {7, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {9, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
        {10, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_COLOR},
        {13, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
        {16, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
        {17, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
        {18, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
        {40, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ge_source_factor(r.code), r.source) << r.code;
        EXPECT_EQ(ge_destination_factor(r.code), r.destination) << r.code;
    }
}

TEST(PipelineState, BlendingAndAlphaOutput) {
    PipelineKey k;
    k.blend_enable = 1;
    k.blend_source = 2;
    k.blend_destination = 3;
    k.blend_equation = 2;
    k.colour_mask = 7;
    // With output 3 the first output's alpha is written as it is, through the factors one and
    // zero. The alpha for blending must then come from a second output, hence the SRC1 factors and
    // dual_source.
    k.alpha_output = 3;
    PipelineState s = pipeline_state(k);
    EXPECT_EQ(s.blend.blendEnable, VK_TRUE);
    EXPECT_EQ(s.blend.colorBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(s.blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC1_ALPHA);
    EXPECT_EQ(s.blend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(s.blend.srcAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(s.blend.dstAlphaBlendFactor, VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(s.blend.colorWriteMask, 7u);
    EXPECT_TRUE(s.dual_source);

    // Indexed by alpha_output. Only the alpha factors depend on it here; the colour mask and the
    // blend codes keep their values through the loop.
    const std::pair<VkBlendFactor, VkBlendFactor> alpha[] = {
        {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
        {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
        {VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
        {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
    };
    for (uint32_t a = 0; a < 5; ++a) {
        k.alpha_output = a;
        s = pipeline_state(k);
        EXPECT_EQ(s.blend.srcAlphaBlendFactor, alpha[a].first) << a;
        EXPECT_EQ(s.blend.dstAlphaBlendFactor, alpha[a].second) << a;
    }
    k.alpha_output = 0;
    // With output 0 the same code 2 reads the ordinary source alpha again.
    EXPECT_EQ(pipeline_state(k).blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);

    // 16-bit targets blend in the program, not in the blend unit.
    k.sixteen_bit = 1;
    s = pipeline_state(k);
    // blend_enable is still 1 in the key, so it is sixteen_bit that turns the blend unit off.
    EXPECT_EQ(s.blend.blendEnable, VK_FALSE);
    EXPECT_EQ(s.fragment_constants[9], 1u);
}

TEST(PipelineState, DepthStencilCullAndConstants) {
    PipelineKey k;
    k.depth_test = 1;
    k.depth_function = 4;
    k.cull = 1;
    k.cull_clockwise = 1;
    // Packed from bit 0 up: enable, then three bits each for function, fail, depth fail and pass.
    // Function 2 is EQUAL, and the operations 1, 2 and 4 are zero, replace and increment.
    k.stencil_state = 1 | (2 << 1) | (1 << 4) | (2 << 7) | (4 << 10);
    // From the low byte up: reference 0x05, compare mask 0xFF, write mask 0x30.
    k.stencil_values = 0x30FF05;
    k.colour_test = 5;  // on, function 2
    k.colour_reference = 0x0080FF;
    k.colour_test_mask = 0xFFFFFF;
    k.depth_clamp = 1;
    k.pixel_scale_x = 2.0f;
    const PipelineState s = pipeline_state(k);
    EXPECT_EQ(s.depth_stencil.depthTestEnable, VK_TRUE);
    // The key leaves depth_write unset, and testing depth does not turn writing on.
    EXPECT_EQ(s.depth_stencil.depthWriteEnable, VK_FALSE);
    EXPECT_EQ(s.depth_stencil.depthCompareOp, VK_COMPARE_OP_LESS);
    EXPECT_EQ(s.depth_stencil.stencilTestEnable, VK_TRUE);
    EXPECT_EQ(s.depth_stencil.front.compareOp, VK_COMPARE_OP_EQUAL);
    EXPECT_EQ(s.depth_stencil.front.failOp, VK_STENCIL_OP_ZERO);
    EXPECT_EQ(s.depth_stencil.front.depthFailOp, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(s.depth_stencil.front.passOp, VK_STENCIL_OP_INCREMENT_AND_CLAMP);
    EXPECT_EQ(s.depth_stencil.front.reference, 5u);
    EXPECT_EQ(s.depth_stencil.front.compareMask, 0xFFu);
    EXPECT_EQ(s.depth_stencil.front.writeMask, 0x30u);
    // Both faces get the same stencil operations.
    EXPECT_EQ(s.depth_stencil.back.passOp, s.depth_stencil.front.passOp);
    EXPECT_EQ(s.cull_mode, VkCullModeFlags(VK_CULL_MODE_BACK_BIT));
    EXPECT_EQ(s.front_face, VK_FRONT_FACE_CLOCKWISE);
    EXPECT_EQ(s.depth_clamp, VK_TRUE);
    // The clamp goes to two places, the fixed-function state and a constant of the vertex stage.
    EXPECT_EQ(s.vertex_depth_clamp, 1u);
    EXPECT_EQ(s.fragment_constants[1], 1u);
    EXPECT_EQ(s.fragment_constants[2], 2u);
    EXPECT_EQ(s.fragment_constants[3], 0x0080FFu);
    // The constants are 32-bit words, so the float scale travels as its bit pattern and not as the
    // integer 2.
    EXPECT_EQ(s.fragment_constants[15], std::bit_cast<uint32_t>(2.0f));
    EXPECT_EQ(s.fragment_constants[9], 0u);
}

}  // namespace
