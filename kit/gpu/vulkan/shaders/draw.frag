#version 450
// The GE's pixel stage: texture sampling with the GE's level-of-detail rules, texture
// functions, specular, fog, colour and alpha tests, and for 16-bit frame buffers the GE
// blend, dithering and quantisation done here. The second output (index 1) feeds
// dual-source blending; a patched copy of this program moves it to location 1.
#extension GL_GOOGLE_include_directive : require
#include "interface.glsl"

layout(constant_id = 0) const uint kAlphaTest = 0u;
layout(constant_id = 1) const uint kColorTest = 0u;
layout(constant_id = 2) const uint kColorFunction = 0u;
layout(constant_id = 3) const uint kColorReference = 0u;
layout(constant_id = 4) const uint kColorMask = 0u;
layout(constant_id = 5) const uint kSixteen = 0u;
layout(constant_id = 6) const uint kDither = 0u;
layout(constant_id = 7) const uint kDitherRows01 = 0u;
layout(constant_id = 8) const uint kDitherRows23 = 0u;
layout(constant_id = 9) const uint kShaderBlend = 0u;
layout(constant_id = 10) const uint kSourceFactor = 0u;
layout(constant_id = 11) const uint kDestinationFactor = 0u;
layout(constant_id = 12) const uint kEquation = 0u;
layout(constant_id = 13) const uint kFixSource = 0u;
layout(constant_id = 14) const uint kFixDestination = 0u;
layout(constant_id = 15) const float kPixelScaleX = 1.0;
layout(constant_id = 16) const float kPixelScaleY = 1.0;

layout(set = 0, binding = 0) uniform sampler2D guest_texture;
layout(input_attachment_index = 0, set = 2, binding = 0) uniform subpassInput target_color;

layout(location = 0) in vec2 frag_texcoord;
layout(location = 1) in vec4 frag_color;
layout(location = 2) in vec3 frag_specular;
layout(location = 3) in float frag_fog;
layout(location = 4) in vec4 frag_uv_rect;
layout(location = 5) in float frag_q;

layout(location = 0, index = 0) out vec4 out_color;
layout(location = 0, index = 1) out vec4 out_source_alpha;

// The GE's log2 approximation in sixteenths of a level.
float log16(float x) { return float(int((floatBitsToUint(x) >> 19) & 0xFFFu) - 2032); }

float level_of_detail(uint flags, vec2 uv, vec2 size, float levels) {
    uint rule = (flags >> 5) & 3u;
    float d = float(int((flags >> 8) & 0xFFFu) - 2048);
    // The fragment's w is 1 / clip w, as the GE interpolates coordinates over w: a farther
    // fragment's larger clip w raises the level.
    float w = gl_FragCoord.w;
    if (rule == 1u) {
        vec2 st = uv * w;
        vec2 dx = dFdx(st) * size;
        vec2 dy = dFdy(st) * size;
        float largest = max(max(abs(dx.x), abs(dx.y)), max(abs(dy.x), abs(dy.y)));
        d += log16(largest);
    }
    if (rule != 2u) d -= log16(w * frag_q);
    d = clamp(d, 0.0, 16.0 * (levels - 1.0));
    if ((flags & 0x80u) == 0u) d = floor((d + 8.0) / 16.0) * 16.0;
    return d / 16.0;
}

vec3 fixed_color(uint rgb) { return vec3(float(rgb & 0xFFu), float((rgb >> 8) & 0xFFu), float((rgb >> 16) & 0xFFu)) / 255.0; }

vec3 blend_factor(uint code, bool source, vec4 src, vec4 dst) {
    vec3 other = source ? dst.rgb : src.rgb;
    switch (code) {
    case 0u: return other;
    case 1u: return vec3(1.0) - other;
    case 2u: return vec3(src.a);
    case 3u: return vec3(1.0 - src.a);
    case 4u: return vec3(dst.a);
    case 5u: return vec3(1.0 - dst.a);
    case 6u: return vec3(2.0 * src.a);
    case 7u: return vec3(1.0 - 2.0 * src.a);
    case 8u: return vec3(2.0 * dst.a);
    case 9u: return vec3(1.0 - 2.0 * dst.a);
    case 10u: return fixed_color(source ? kFixSource : kFixDestination);
    default: return source ? vec3(1.0) : vec3(0.0);
    }
}

vec3 ge_blend(vec4 src, vec4 dst) {
    if (kEquation == 3u) return min(src.rgb, dst.rgb);
    if (kEquation == 4u) return max(src.rgb, dst.rgb);
    if (kEquation == 5u) return abs(src.rgb - dst.rgb);
    vec3 a = src.rgb * blend_factor(kSourceFactor, true, src, dst);
    vec3 b = dst.rgb * blend_factor(kDestinationFactor, false, src, dst);
    if (kEquation == 1u) return a - b;
    if (kEquation == 2u) return b - a;
    return a + b;
}

vec3 quantise(vec3 rgb) {
    ivec3 value = ivec3(roundEven(rgb * 255.0));
    if (kDither != 0u) {
        uvec2 at = uvec2(floor(gl_FragCoord.x / kPixelScaleX), floor(gl_FragCoord.y / kPixelScaleY)) & 3u;
        uint rows = at.y < 2u ? kDitherRows01 : kDitherRows23;
        uint row = (at.y & 1u) == 0u ? (rows & 0xFFFFu) : (rows >> 16);
        int nibble = int(((row >> (4u * at.x)) & 15u) ^ 8u) - 8;
        value += ivec3(nibble);
    }
    uvec3 v = uvec3(clamp(value, ivec3(0), ivec3(255)));
    if (kSixteen == 1u) {
        uvec3 kept = uvec3(v.r >> 3, v.g >> 2, v.b >> 3);
        v = uvec3((kept.r << 3) | (kept.r >> 2), (kept.g << 2) | (kept.g >> 4), (kept.b << 3) | (kept.b >> 2));
    } else if (kSixteen == 2u) {
        uvec3 kept = v >> 3u;
        v = (kept << 3u) | (kept >> 2u);
    } else if (kSixteen == 3u) {
        v = (v >> 4u) * 17u;
    }
    return vec3(v) / 255.0;
}

// The GE's test functions on 8-bit values.
bool compare(uint function, uint value, uint reference) {
    switch (function) {
    case 0u: return false;
    case 2u: return value == reference;
    case 3u: return value != reference;
    case 4u: return value < reference;
    case 5u: return value <= reference;
    case 6u: return value > reference;
    case 7u: return value >= reference;
    default: return true;
    }
}

void main() {
    vec4 color = frag_color;
    uint flags = texture_flags();
    if (push.texture_params.x != 0u) {
        vec2 uv = frag_texcoord;
        if ((flags & 16u) != 0u) uv /= frag_q;
        bool detail = (flags & (1u << 21)) != 0u;
        vec2 ddx_uv = dFdx(uv);
        vec2 ddy_uv = dFdy(uv);
        bool placed = (flags & (1u << 20)) != 0u;
        if (!placed) uv = clamp(uv, frag_uv_rect.xy, frag_uv_rect.zw);
        float levels = float(textureQueryLevels(guest_texture));
        vec2 size0 = vec2(textureSize(guest_texture, 0));
        float lod = ((flags >> 5) & 3u) != 0u ? level_of_detail(flags, uv, size0, levels) : 0.0;
        if (placed) {
            vec2 half_texel = 0.5 / (frag_uv_rect.xy * push.viewport.xy);
            vec2 f = fract(uv);
            if ((flags & 2u) != 0u) f.x = clamp(uv.x, half_texel.x, 1.0 - half_texel.x);
            if ((flags & 4u) != 0u) f.y = clamp(uv.y, half_texel.y, 1.0 - half_texel.y);
            uv = f * frag_uv_rect.xy + frag_uv_rect.zw;
        } else if ((flags & 6u) != 0u) {
            vec2 half_texel = 0.5 / vec2(textureSize(guest_texture, int(ceil(lod))));
            if ((flags & 2u) != 0u) uv.x = clamp(uv.x, half_texel.x, 1.0 - half_texel.x);
            if ((flags & 4u) != 0u) uv.y = clamp(uv.y, half_texel.y, 1.0 - half_texel.y);
        }
        vec4 texel;
        if (detail) {
            float rho = max(length(ddx_uv * size0), length(ddy_uv * size0));
            float k = exp2(lod - log2(max(rho, 1e-8)));
            texel = textureGrad(guest_texture, uv, ddx_uv * k, ddy_uv * k);
        } else if (levels > 1.0) {
            texel = textureLod(guest_texture, uv, lod);
        } else {
            texel = texture(guest_texture, uv);
        }
        // The GE's texture functions. Without the texture's alpha (an RGB texture) every
        // function keeps the fragment's alpha, and decal shows the texel's colour.
        uint word = push.texture_params.y;
        uint function = word & 7u;
        bool texel_alpha = (word & 8u) != 0u;
        vec3 rgb;
        float alpha = color.a;
        if (function == 0u) {
            rgb = color.rgb * texel.rgb;
            if (texel_alpha) alpha *= texel.a;
        } else if (function == 1u) {
            rgb = texel_alpha ? mix(color.rgb, texel.rgb, texel.a) : texel.rgb;
        } else if (function == 2u) {
            vec3 environment = fixed_color(push.texture_params.w);
            rgb = mix(color.rgb, environment, texel.rgb);
            if (texel_alpha) alpha *= texel.a;
        } else if (function == 4u) {
            rgb = color.rgb + texel.rgb;
            if (texel_alpha) alpha *= texel.a;
        } else {
            rgb = texel.rgb;
            if (texel_alpha) alpha = texel.a;
        }
        if ((word & 16u) != 0u) rgb *= 2.0;
        color = vec4(min(rgb, vec3(1.0)), alpha);
    }
    color.rgb = min(color.rgb + frag_specular, vec3(1.0));
    uint e = enables();
    if ((e & kEnableFog) != 0u) color.rgb = mix(lighting.fog_color.rgb, color.rgb, clamp(frag_fog, 0.0, 1.0));

    if (kColorTest != 0u) {
        uvec3 c = uvec3(roundEven(clamp(color.rgb, 0.0, 1.0) * 255.0));
        uint value = (c.r | (c.g << 8) | (c.b << 16)) & kColorMask;
        uint reference = kColorReference & kColorMask;
        bool pass = kColorFunction == 2u ? value == reference : kColorFunction == 3u ? value != reference
                                                                    : kColorFunction != 0u;
        if (!pass) discard;
    }
    if (kAlphaTest != 0u) {
        // The GE compares the masked 8-bit alpha with the masked reference.
        uint test = push.texture_params.z;
        uint mask = (test >> 11) & 0xFFu;
        uint alpha = uint(roundEven(clamp(color.a, 0.0, 1.0) * 255.0));
        if (!compare((test >> 8) & 7u, alpha & mask, test & mask)) discard;
    }

    out_source_alpha = vec4(color.a);
    vec4 written = color;
    if (kShaderBlend != 0u) written.rgb = ge_blend(color, subpassLoad(target_color));
    if (kSixteen != 0u) written.rgb = quantise(written.rgb);
    if ((e & kEnableConstantAlpha) != 0u) written.a = float(e >> 3) / 255.0;
    out_color = written;
}
