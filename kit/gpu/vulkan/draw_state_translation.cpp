/*
 * Translates the GE state of a draw call into what the Vulkan side binds: a pipeline key, push
 * constants, texture flags, viewport, scissor and blend constants. The functions keep no state
 * between draws apart from the switches, read once from the environment, and the matrix products
 * remembered per thread. draw_pipeline_key comes first in use, since blend_constants reads the
 * factors it settled on. Screen positions are in 480 by 272 GE pixels and are scaled to the
 * target's real size at the end.
 */
#include "kit/gpu/vulkan/draw_state_translation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "kit/gpu/matrices.h"
#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/vulkan/draw_matching.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

constexpr uint8_t prim_sprites = 6;

// Clamped into [0, 1]; NaN counts as 0, since Vulkan takes no depth outside the range.
float unit(float value) {
    // Written as a negated comparison because every comparison with NaN is false, so NaN lands
    // here too.
    if (!(value > 0.0f)) return 0.0f;
    return value > 1.0f ? 1.0f : value;
}

// A screen edge scaled to the target, to the nearest pixel (halves away from zero), inside [0, size].
int32_t scaled_edge(float edge, float scale, uint32_t size) {
    const float value = std::round(edge * scale);
    // The limits are tested as floats before the cast, since converting NaN or a value outside
    // int32_t is undefined in C++.
    if (!(value > 0.0f)) return 0;
    if (value >= static_cast<float>(size)) return static_cast<int32_t>(size);
    return static_cast<int32_t>(value);
}

}  // namespace

const StateSwitches& StateSwitches::from_environment() {
    // Filled on the first call and shared from then on, so changing the environment later has no
    // effect.
    static const StateSwitches switches = [] {
        StateSwitches s;
        s.no_cull = env_set("NO_CULL");
        s.no_depth = env_set("NO_DEPTH");
        s.no_alpha_variants = env_set("NO_ALPHA_VARIANTS");
        s.no_color_test = env_set("NO_COLOR_TEST");
        s.no_texture_clamp = env_set("NO_TEXTURE_CLAMP");
        s.no_depth_clamp = env_set("NO_DEPTH_CLAMP");
        s.no_lighting = env_set("NO_LIGHTING");
        s.no_fog = env_set("NO_FOG");
        s.no_texmap = env_set("NO_TEXMAP");
        s.no_dither = env_set("NO_DITHER");
        s.no_stencil_alpha = env_set("NO_STENCIL_ALPHA");
        return s;
    }();
    return switches;
}

// A target that already exists keeps its size. A new one gets the full extent only if its stride
// can hold a 480-pixel row: 512 does, 256 gets the default Size2.
Size2 target_size_for(const Size2* known, uint32_t stride, Size2 extent) {
    if (known) return *known;
    if (stride < 480) return Size2{};
    return extent;
}

// Gives 1 or 2 for generated coordinates and 0 for the vertex's own. Any other mode value also
// counts as 0.
uint32_t texture_mapping_mode(const DrawCall& call, const StateSwitches& switches) {
    if (!call.texture.enabled || call.clear_mode || call.through || call.primitive == prim_sprites ||
        switches.no_texmap)
        return 0;
    return call.texture_map_mode == 1 || call.texture_map_mode == 2 ? call.texture_map_mode : 0;
}

// The no_lighting switch turns fog off as well.
bool draw_fogged(const DrawCall& call, const StateSwitches& switches) {
    return call.fog.enabled && !switches.no_fog && !switches.no_lighting && !call.through && !call.clear_mode;
}

// Whether the blend unit does a key's GE blend: it has no doubled factors, no absolute
// difference and one constant colour (min and max take no factors).
bool blend_unit_can(const PipelineKey& key) {
    const auto doubled = [](uint32_t code) { return code >= 6 && code <= 9; };
    if (key.blend_equation == 5) return false;
    if (key.blend_equation == 3 || key.blend_equation == 4) return true;
    if (doubled(key.blend_source) || doubled(key.blend_destination)) return false;
    // Two fixed factors would need two constant colours. draw_pipeline_key first rewrites the
    // pairs that can do with one, so only the others fail here.
    return !(key.blend_source == blend_fixed && key.blend_destination == blend_fixed);
}

// Builds the key in layers: the GE state, then the 16-bit or in-program blending that replaces the
// translated factors, then the alpha variant, and last the debugging switches, which must override
// all before them.
PipelineKey draw_pipeline_key(const DrawCall& call, bool raw, bool clamps_depth, const StateSwitches& switches,
                              bool alpha_on, Size2 target) {
    PipelineKey key;
    key.colour_mask = 15;
    key.alpha_test = 1;
    if (call.clear_mode) {
        // The depth test stays on with function 1 (always) because Vulkan writes depth only while
        // the test is enabled. Clear flags of 5, for example, give a colour mask of 7 and a depth
        // write, leaving alpha alone.
        key.depth_test = 1;
        key.depth_function = 1;
        key.depth_write = (call.clear_flags & 4u) ? 1 : 0;
        key.colour_mask = ((call.clear_flags & 1u) ? 7u : 0u) + ((call.clear_flags & 2u) ? 8u : 0u);
    } else {
        const BlendState& blend = call.blend;
        key.blend_enable = blend.enabled ? 1 : 0;
        key.blend_equation = blend.equation;
        // A fixed colour of all ones or all zeros becomes a plain factor, which leaves the one
        // blend constant free for the other side.
        auto factor = [](uint32_t code, uint32_t fixed) {
            if (code != blend_fixed) return code;
            if ((fixed & 0xFFFFFFu) == 0xFFFFFFu) return blend_one;
            if ((fixed & 0xFFFFFFu) == 0) return blend_zero;
            return code;
        };
        key.blend_source = factor(blend.source, blend.fixed_a);
        key.blend_destination = factor(blend.destination, blend.fixed_b);
        // Two fixed colours that add up to white need one constant: 0x404040 with 0xBFBFBF becomes
        // constant and one minus constant. Testing the whole sum is enough, since two bytes add up
        // to at most 0x1FE and so a byte of 0xFF never comes with a carry.
        if (key.blend_source == blend_fixed && key.blend_destination == blend_fixed &&
            ((blend.fixed_a + blend.fixed_b) & 0xFFFFFFu) == 0xFFFFFFu)
            key.blend_destination = blend_one_minus_constant;
        key.depth_test = call.through ? 0 : (call.depth.test_enabled ? 1 : 0);
        key.depth_write = call.depth.write_enabled ? 1 : 0;
        key.depth_function = call.depth.function;
        key.cull = !call.through && call.primitive != prim_sprites && call.cull_enabled ? 1 : 0;
        key.cull_clockwise = call.cull_clockwise ? 1 : 0;
        if (call.color_test.enabled && call.color_test.function != 1 && !switches.no_color_test) {
            // Bit 0 says that there is a test and the function sits above it, so function 0 gives
            // 1 and function 2 gives 5. Zero is left to mean no test.
            key.colour_test = (call.color_test.function & 3u) * 2u + 1u;
            key.colour_reference = call.color_test.reference & 0xFFFFFFu;
            key.colour_test_mask = call.color_test.mask & 0xFFFFFFu;
        }
    }
    // 16-bit targets: quantised, dithered and blended in the fragment program at PSP pixels.
    const bool sixteen = call.target_format < 3 && !switches.no_dither;
    // Stored one higher than the format, so that 0 means the target is not handled as 16-bit.
    if (sixteen) key.sixteen_bit = call.target_format + 1;
    else if (key.blend_enable && !call.clear_mode && !blend_unit_can(key)) key.shader_blend = 1;
    // The program does the GE's blend itself, so it gets the call's original factors and both
    // fixed colours back. A colour that no factor uses is stored as 0, which keeps otherwise equal
    // draws on the same key.
    if (sixteen || key.shader_blend) {
        if (key.blend_enable) {
            key.blend_source = call.blend.source;
            key.blend_destination = call.blend.destination;
            key.fixed_source = call.blend.source == blend_fixed ? call.blend.fixed_a & 0xFFFFFFu : 0;
            key.fixed_destination = call.blend.destination == blend_fixed ? call.blend.fixed_b & 0xFFFFFFu : 0;
        }
    }
    if (sixteen) {
        if (call.dither.enabled && !call.clear_mode) {
            key.dither = 1;
            // Two rows to a word, the lower row number in the low 16 bits.
            key.dither_rows01 = (call.dither.rows[0] & 0xFFFFu) | (call.dither.rows[1] & 0xFFFFu) << 16;
            key.dither_rows23 = (call.dither.rows[2] & 0xFFFFu) | (call.dither.rows[3] & 0xFFFFu) << 16;
        }
        // The number of target pixels to one GE pixel: a target 960 wide gives 2.
        key.pixel_scale_x = static_cast<float>(target.width) / 480.0f;
        key.pixel_scale_y = static_cast<float>(target.height) / 272.0f;
    }
    // With variants off every draw carries the test. One that needs none then passes through the
    // "always" word from alpha_test_word.
    if (switches.no_alpha_variants || !alpha_on) key.alpha_test = 1;
    else if (call.clear_mode) key.alpha_test = 0;
    else key.alpha_test = call.alpha_test.enabled && call.alpha_test.function != 1 ? 1 : 0;
    key.raw_vertices = raw ? 1 : 0;
    key.depth_clamp = clamps_depth ? 1 : 0;
    if (switches.no_cull) key.cull = 0;
    // Clears keep their depth test even with no_depth, as without it they could not write depth.
    if (switches.no_depth && !call.clear_mode) key.depth_test = 0;
    return key;
}

// Packs the sampling choices into one word: textured in bit 0, clamps in 1 and 2, mapping in 3 and
// 4, level mode in 5 and 6, a filter bit in 7, the level bias in 8 to 19, render target in 20 and
// detail in 21. Untextured and clear draws give 0.
uint32_t texture_flags(const DrawCall& call, const StateSwitches& switches, uint32_t mapping,
                       const TextureChoice& texture, uint32_t target_width) {
    if (!call.texture.enabled || call.clear_mode) return 0;
    uint32_t flags = 1;
    if (!switches.no_texture_clamp) {
        if (call.texture.clamp_s) flags += 2;
        if (call.texture.clamp_t) flags += 4;
    }
    // A render target is sampled at one level; generated coordinates still apply to it.
    if (texture.render_target) flags += 1u << 20;
    if (mapping != 0) flags += 8;
    if (mapping == 1) flags += 16;
    if (!texture.render_target && texture.levels >= 2) {
        int32_t bias = 0;
        uint32_t bits = 32;
        const bool automatic = call.texture.level_mode != 1 && call.texture.level_mode != 2;
        if (call.texture.level_mode == 2) {
            bias = ge_log16(call.texture.lod_slope) + call.texture.level_bias + 16;
            bits = 96;
        } else if (call.texture.level_mode == 1) {
            bias = call.texture.level_bias;
            bits = 64;
        }
        // Biases are in sixteenths of a level. A larger target makes the sampler pick finer
        // levels, and s makes up for that: 960 pixels give log2(2) * 16 = 16, one whole level.
        // With detail on, the automatic mode's correction cancels out and the finer levels stay.
        int32_t s = 0;
        if (target_width > 480)
            s = static_cast<int32_t>(std::lround(std::log2(static_cast<double>(target_width) / 480.0) * 16.0));
        bias += (automatic ? s : 0) - (texture.detail ? s : 0);
        // The limits make bias + 2048 run from 0 to 4095, exactly the 12 bits below the render
        // target flag.
        bias = std::clamp(bias, -2048, 2047);
        flags += ((call.texture.min_filter & 2u) != 0 ? 128u : 0u) + bits + 256u * static_cast<uint32_t>(bias + 2048);
        if (texture.detail) flags += 1u << 21;
    }
    return flags;
}

uint32_t texture_function_word(const TextureState& texture) {
    return (texture.function & 7u) + (texture.use_alpha != 0 ? 8u : 0u) + (texture.color_doubling != 0 ? 16u : 0u);
}

// Without a test the program's function is "always" (1).
uint32_t alpha_test_word(const TestState& test) {
    if (test.enabled == 0) return 256u;
    // Reference in bits 0 to 7, function in 8 to 10, mask from 11 up. Reference 128, function 6
    // and mask 255 give 128 + 1536 + 522240 = 523904.
    return (test.reference & 0xFFu) + 256u * (test.function & 7u) + 2048u * (test.mask & 0xFFu);
}

Push draw_push_constants(const DrawCall& call, OrthographicFit fit, bool lit, bool fogged, int forced_alpha,
                         uint32_t flags) {
    Push push;
    // Each product has an object of its own, because view_world is read again at the end, after
    // the other two were made.
    thread_local RememberedProduct view_world_of, pvw_of, transform_of;
    const float* view_world = view_world_of.of(call.view, call.world);
    const float* pvw = pvw_of.of(call.projection, view_world);
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call, fit.x, fit.y);
    std::memcpy(push.transform, transform_of.of(clip.data(), pvw), sizeof push.transform);
    // Bit 0 is fog, bit 1 lighting, bit 2 a forced alpha, whose value starts at bit 3. A negative
    // forced_alpha means none. Fog and lighting with a forced alpha of 128 give 3 + 4 + 1024 =
    // 1031.
    const int enables = (lit ? 2 : 0) + (fogged ? 1 : 0) + (forced_alpha >= 0 ? 8 * forced_alpha + 4 : 0);
    push.viewport[0] = 480.0f;
    push.viewport[1] = 272.0f;
    push.viewport[2] = call.through ? 1.0f : 0.0f;
    push.enables = static_cast<uint32_t>(enables);
    if (call.clear_mode) {
        push.texture_params[0] = 0;
        push.texture_params[1] = 0;
        push.texture_params[2] = alpha_test_word({});
        push.texture_params[3] = 0;
    } else {
        push.texture_params[0] = flags;
        push.texture_params[1] = texture_function_word(call.texture);
        push.texture_params[2] = alpha_test_word(call.alpha_test);
        // Only blend reads the environment colour: other draws keep equal constants and merge.
        const bool environment = call.texture.enabled && (call.texture.function & 7u) == 2;
        push.texture_params[3] = environment ? call.texture.env_color & 0xFFFFFFu : 0u;
    }
    // Through coordinates are in texels, so they are divided by the texture size: 128 in a texture
    // 256 wide becomes 0.5. The offsets keep their defaults, and a zero size falls back to the GE
    // scale.
    if (call.through && call.texture.width != 0) {
        push.uv_transform[0] = 1.0f / call.texture.width;
        push.uv_transform[1] = call.texture.height != 0 ? 1.0f / call.texture.height : call.texture.scale_v;
    } else {
        push.uv_transform[0] = call.texture.scale_u;
        push.uv_transform[1] = call.texture.scale_v;
        push.uv_transform[2] = call.texture.offset_u;
        push.uv_transform[3] = call.texture.offset_v;
    }
    // The row of view times world that gives z, so its dot product with a model position is the
    // depth in view space.
    push.view_z[0] = view_world[2];
    push.view_z[1] = view_world[6];
    push.view_z[2] = view_world[10];
    push.view_z[3] = view_world[14];
    return push;
}

Viewport draw_viewport(const DrawCall& call, Size2 target, bool clamps_depth) {
    Viewport v;
    v.width = static_cast<float>(target.width);
    v.height = static_cast<float>(target.height);
    const ViewportState& vp = call.viewport;
    // The depth range is the centre plus and minus the scale over 65535. A negative scale gives a
    // minimum above the maximum, which Vulkan allows. Through draws, zero scales and clamping
    // draws keep the default range.
    if (!call.through && vp.scale_x != 0.0f && vp.scale_y != 0.0f && vp.scale_z != 0.0f && !clamps_depth) {
        v.min_depth = unit((vp.center_z - vp.scale_z) / 65535.0f);
        v.max_depth = unit((vp.center_z + vp.scale_z) / 65535.0f);
    }
    return v;
}

Scissor draw_scissor(const DrawCall& call, Size2 target, OrthographicFit fit) {
    const ViewportState& vp = call.viewport;
    const uint32_t x1 = std::min<uint32_t>(vp.scissor_x1, 479);
    const uint32_t y1 = std::min<uint32_t>(vp.scissor_y1, 271);
    // The second corner is never left of or above the first, and both are inclusive. Corners 100
    // and 50 thus become 100 and 100, one pixel wide.
    const uint32_t x2 = std::min<uint32_t>(std::max(x1, vp.scissor_x2), 479);
    const uint32_t y2 = std::min<uint32_t>(std::max(y1, vp.scissor_y2), 271);
    float left = static_cast<float>(x1), right = static_cast<float>(x2 + 1);
    float top = static_cast<float>(y1), bottom = static_cast<float>(y2 + 1);
    // The edges are scaled about the screen centre (240, 136) like the fitted picture. With fit.x
    // at 0.75 the full width goes to 60 and 420; the 239 and 135 already include the inclusive
    // corner's extra pixel.
    if (fit.fitted) {
        left = (left - 240.0f) * fit.x + 240.0f;
        right = (static_cast<float>(x2) - 239.0f) * fit.x + 240.0f;
        top = (top - 136.0f) * fit.y + 136.0f;
        bottom = (static_cast<float>(y2) - 135.0f) * fit.y + 136.0f;
    }
    const float sx = static_cast<float>(target.width) / 480.0f;
    const float sy = static_cast<float>(target.height) / 272.0f;
    const int32_t l = scaled_edge(left, sx, target.width);
    const int32_t r = scaled_edge(right, sx, target.width);
    const int32_t t = scaled_edge(top, sy, target.height);
    const int32_t b = scaled_edge(bottom, sy, target.height);
    Scissor s;
    s.x = l;
    s.y = t;
    // The maximum keeps the difference from going below zero, which would turn into a huge
    // unsigned width.
    s.width = static_cast<uint32_t>(std::max(r, l) - l);
    s.height = static_cast<uint32_t>(std::max(b, t) - t);
    return s;
}

// There is one constant colour, so the source's fixed colour wins if the key still uses it, and
// the destination's is taken otherwise. In the one-minus-constant case this is the source's, as
// that factor expects. Red is the low byte; the alpha comes from the stencil and alpha choice.
std::array<float, 4> blend_constants(const PipelineKey& key, const DrawCall& call, float constant_alpha) {
    const uint32_t fixed = key.blend_source == blend_fixed ? call.blend.fixed_a : call.blend.fixed_b;
    return {static_cast<float>(fixed & 0xFFu) / 255.0f, static_cast<float>((fixed >> 8) & 0xFFu) / 255.0f,
            static_cast<float>((fixed >> 16) & 0xFFu) / 255.0f, constant_alpha};
}

}  // namespace halvard::gpu
