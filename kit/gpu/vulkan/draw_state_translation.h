#pragma once
// The GE state of one draw as Vulkan state: the pipeline key of clear mode and of the
// ordinary blend, depth and cull state, the push constants, the texture flags of a texture
// drawn from guest memory, the dynamic viewport, scissor and blend constants, and the host
// size of the draw's target.

#include <array>
#include <cstdint>
#include <string>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/vulkan/draw_blocks.h"
#include "kit/gpu/vulkan/draw_submission.h"
#include "kit/gpu/vulkan/not_emulated.h"
#include "kit/gpu/vulkan/pipeline_key.h"

namespace halvard::gpu {

// Blend factor codes beyond the GE's own.
inline constexpr uint32_t blend_one = 16;
inline constexpr uint32_t blend_zero = 17;
inline constexpr uint32_t blend_one_minus_constant = 18;
inline constexpr uint32_t blend_fixed = 10;

struct StateSwitches {
    bool no_cull = false;          // SKELDA_NO_CULL
    bool no_depth = false;         // SKELDA_NO_DEPTH
    bool no_alpha_variants = false;
    bool no_color_test = false;
    bool no_texture_clamp = false;
    bool no_depth_clamp = false;
    bool no_lighting = false;      // SKELDA_NO_LIGHTING: also no fog
    bool no_fog = false;
    bool no_texmap = false;        // texture-mapping modes ignored
    bool no_dither = false;        // 16-bit targets drawn as 32-bit
    bool no_stencil_alpha = false;

    static const StateSwitches& from_environment();
};

// The 128-byte push-constant block of the draw programs. The packed words are integers: a
// float holds a 24-bit colour exactly, but the program's rounding of it back would not.
struct Push {
    float transform[16] = {};
    float viewport[3] = {};  // through-mode space width and height; 1 in through mode
    uint32_t enables = 0;    // 1 fog, 2 lighting, 4 constant alpha of enables >> 3
    // Texture flags; texture function word (function + 8 x texture alpha + 16 x colour
    // doubling); alpha-test word (reference + 256 x function + 2048 x mask); texture
    // environment colour (0xBBGGRR).
    uint32_t texture_params[4] = {};
    float uv_transform[4] = {};
    float view_z[4] = {};
};
static_assert(sizeof(Push) == 128, "the draw programs take 128 bytes of push constants");

// Whether the blend unit does a key's GE blend (else a 32-bit target blends in the program).
bool blend_unit_can(const PipelineKey& key);

// The texture function word and the alpha-test word of texture_params.
uint32_t texture_function_word(const TextureState& texture);
uint32_t alpha_test_word(const TestState& test);

struct Size2 {
    uint32_t width = 480;
    uint32_t height = 272;
    bool operator==(const Size2&) const = default;
};

// The host size of a draw's target: the known target of that address, else 480 x 272 for a
// stride below 480, else the internal extent.
Size2 target_size_for(const Size2* known, uint32_t stride, Size2 extent);

// The texture-mapping mode in force: the draw's projection (1) or shade mapping (2) for a
// textured transformed draw outside clear mode that is no sprite draw; else 0.
uint32_t texture_mapping_mode(const DrawCall& call, const StateSwitches& switches);
// Fog applies: on, not switched off, not through mode, not clear mode.
bool draw_fogged(const DrawCall& call, const StateSwitches& switches);

// The pipeline key of clear mode and of the ordinary state (blend, depth, cull, alpha and
// colour tests, the 16-bit formats on a target of that size); alpha_on is the alternate path
// "alpha". The colour mask, stencil and alpha output are the stencil step's (stencil_alpha.h).
PipelineKey draw_pipeline_key(const DrawCall& call, bool raw, bool clamps_depth, const StateSwitches& switches,
                              bool alpha_on = true, Size2 target = {});

// What the texture set chosen for a draw holds.
struct TextureChoice {
    uint32_t levels = 1;         // mip levels sampled
    bool render_target = false;  // a render target sampled in place of guest memory
    bool detail = false;         // texture detail (finer levels) applies
    TexturePlacement placement;  // where a sampled render target's picture lies
    uint64_t set = 0;            // the descriptor set to bind; 0: the white texture's
};

// Texture flags of a draw: 0 untextured or in clear mode, else 1 plus the clamp bits, the
// render-target bit, the generated-coordinate bits of the mapping mode and, for mipmapped
// textures (never a render target), the level rule and bias (the automatic bias follows a
// target wider than 480, texture detail takes it back).
uint32_t texture_flags(const DrawCall& call, const StateSwitches& switches, uint32_t mapping = 0,
                       const TextureChoice& texture = {}, uint32_t target_width = 480);

// enables: 2 lit + 1 fogged + (8 a + 4) for a forced alpha a >= 0.
Push draw_push_constants(const DrawCall& call, OrthographicFit fit, bool lit, bool fogged, int forced_alpha,
                         uint32_t flags);

struct Viewport {
    float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};
struct Scissor {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};
Viewport draw_viewport(const DrawCall& call, Size2 target, bool clamps_depth);
// Always inside the target.
Scissor draw_scissor(const DrawCall& call, Size2 target, OrthographicFit fit);
// The fixed colour of the source factor (or else the destination's) and the constant alpha c.
std::array<float, 4> blend_constants(const PipelineKey& key, const DrawCall& call, float constant_alpha);

}  // namespace halvard::gpu
