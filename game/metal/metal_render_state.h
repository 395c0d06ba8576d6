#pragma once
// A GE draw's blend, write-mask, test, depth and stencil state as the keys of a Metal render
// pipeline and depth-stencil state, plus the fragment uniforms that go with them. The PSP's
// stencil lives in the target's alpha: a draw writes the stencil as its alpha wherever it can,
// and says when its alpha no longer follows the stencil so it can be rebuilt later.

#include <compare>
#include <cstdint>

#include "game/metal/metal_records.h"
#include "kit/gpu/draw_call.h"

namespace skelda::gpu::metal_backend {

// Metal's numbers, as the keys hold them.
namespace mtl {
inline constexpr uint8_t zero = 0, one = 1, source_color = 2, one_minus_source_color = 3, source_alpha = 4,
                         one_minus_source_alpha = 5, destination_color = 6, one_minus_destination_color = 7,
                         destination_alpha = 8, one_minus_destination_alpha = 9, blend_color = 11,
                         source1_alpha = 17, one_minus_source1_alpha = 18;
inline constexpr uint8_t add = 0, subtract = 1, reverse_subtract = 2, min = 3, max = 4;
inline constexpr uint8_t red = 8, green = 4, blue = 2, alpha = 1, rgb = red | green | blue;
inline constexpr uint8_t compare_always = 7;
}  // namespace mtl

struct RenderKey {
    uint8_t blend = 0, source = 0, destination = 0, operation = 0, write_mask = 0, alpha_destination = 0,
            dual_source = 0, textured = 0, alpha_test = 0, color_test = 0, sixteen = 0;
    auto operator<=>(const RenderKey&) const = default;
};

struct DepthStencilKey {
    uint8_t compare = 0, write = 0, stencil = 0, function = 0, fail = 0, depth_fail = 0, pass = 0,
            compare_mask = 0, write_mask = 0;
    auto operator<=>(const DepthStencilKey&) const = default;
};

struct PipelineKey {
    RenderKey render;
    DepthStencilKey depth;
    auto operator<=>(const PipelineKey&) const = default;
};

// What the draw also hands the encoder beside the key.
struct DrawStateResult {
    uint32_t fix_colour = 0;  // the blend colour, 0x00BBGGRR
    uint32_t stencil_reference = 0;
    bool alpha_follows = true;
    bool color_test_drawn = false;
};

// GE test function (low 3 bits) to Metal compare function.
uint8_t to_compare(uint32_t ge_function);
// GE stencil operation (low 3 bits) to Metal stencil operation.
uint8_t to_stencil_operation(uint32_t ge_operation);

float4 unpack_color(uint32_t word, float alpha);

// The stencil buffer keeps a format's stencil bits (8888 all 8, 4444 4, 5551 1) in its top
// bits; those below are scratch.
uint32_t kept_stencil_bits(uint32_t format);
// A draw that increments or decrements a stencil of fewer than 8 bits is drawn after a prelude
// of its own fragments that writes only the scratch bits: set where it increments, clear where
// it decrements, so that the step carries into the kept bits and saturates as the GE's does.
bool stencil_prelude(const PipelineKey& key, uint32_t format, PipelineKey& prelude);

uint32_t stored_reference(const halvard::gpu::DrawCall& call);
int stencil_alpha(const halvard::gpu::DrawCall& call);
bool alpha_follows_stencil(const halvard::gpu::DrawCall& call, bool depth_can_fail);

bool blend_reads_source_alpha(const RenderKey& key, uint8_t write_mask);
bool blend_reads_destination_alpha(const RenderKey& key);
bool shader_blend_reads_destination_alpha(const FragmentUniforms& uniforms, uint8_t write_mask);

void translate_blend(const halvard::gpu::BlendState& blend, RenderKey& key, FragmentUniforms& uniforms,
                     uint32_t& fix_colour);
void shader_blend(const halvard::gpu::BlendState& blend, FragmentUniforms& uniforms);

// Fills the key (over the defaults the caller set) and the uniforms' blend, stencil and test
// fields. `no_color_test` is the switch that turns colour tests off.
void set_pipeline_key(const halvard::gpu::DrawCall& call, bool sixteen, bool no_color_test, PipelineKey& key,
                      FragmentUniforms& uniforms, DrawStateResult& result);

}  // namespace skelda::gpu::metal_backend
