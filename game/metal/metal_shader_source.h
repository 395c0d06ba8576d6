/*
 * Holds the Metal shader program as one string and proves during compilation that its record
 * structs have the layout of the C++ structs copied to them. A small reader finds a struct by name
 * in the text, walks its members and adds up offsets and sizes; nested structs send it back into
 * itself. The assertions at the end compare those numbers with sizeof and offsetof. A second pass
 * checks that the brackets close. Nothing of either check runs in the built program, and both
 * depend on the text keeping to the plain forms the reader knows.
 */
#pragma once
// The shader program's source text, kept in the program and compiled at start: the GE's
// fixed function per vertex and per fragment, with the 16-bit targets' blend, dither and
// bits done in the shader. Its record structs are read here at compile time by the
// shading language's sizes and alignments (float and uint 4, float2 8, float4 and uint4 16,
// float4x4 64), so a field moved on either side stops the build.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/metal/metal_records.h"

namespace skelda::gpu::metal_backend {

// ge_vertex feeds one of three fragment entry points, which share shade() for texture, fog and
// tests and end in stored(), where the stencil reference may replace the alpha. The function
// constants are fixed when a pipeline is built, so an untextured pipeline drops the sampling.
// ge_log16 works on the float's bits: 1.0 shifts down to 2032 and gives 0, 2.0 gives 2048 and so
// 16. Record members must stay one per line as type, name and optional decimal array bound,
// without comments or attributes, or the layout reader below stops the build.
inline constexpr std::string_view shader_text = R"(#include <metal_stdlib>
using namespace metal;

constant bool kTextured [[function_constant(0)]];
constant bool kAlphaTest [[function_constant(1)]];
constant bool kColorTest [[function_constant(2)]];

struct GeVertex {
    float4 position;
    float2 uv;
    uint color;
    uint source;
    float4 normal;
};

struct VertexUniforms {
    float4x4 transform;
    float4 screen;
    float4 uv_transform;
    uint4 mode;
    float4 view_z;
    uint4 texture_map;
    float4x4 texture_matrix;
    float4 viewer;
    float4 depth;
    float4 fit;
};

struct Light {
    float4 position;
    float4 direction;
    float4 attenuation;
    float4 spot;
    float4 ambient;
    float4 diffuse;
    float4 specular;
    uint4 mode;
};

struct LightingUniforms {
    float4x4 world;
    float4 ambient;
    float4 emissive;
    float4 material_ambient;
    float4 material_diffuse;
    float4 material_specular;
    float4 fog;
    uint4 flags;
    Light lights[4];
};

struct FragmentUniforms {
    float4 fix;
    uint4 texture;
    uint4 alpha_test;
    float4 fog;
    uint4 stencil;
    float4 level;
    float4 level_range;
    uint4 color_test;
    uint4 blend;
    float4 fix_source;
    float4 fix_destination;
    uint4 dither;
    uint4 target;
    float4 uv_remap;
    uint4 wrap;
    float4 environment;
};

// From the vertex stage to the fragment stage; the fragment functions read these.
struct Varyings {
    float4 position [[position]];
    float3 uv [[user(uv)]];
    float4 color [[user(color)]];
    float3 specular [[user(specular)]];
    float fog [[user(fog)]];
};

// What the vertex stage writes: the varyings, the point size and the three clip distances
// (near plane, MINZ, MAXZ), each keeping what is not negative.
struct VertexOut {
    float4 position [[position]];
    float3 uv [[user(uv)]];
    float4 color [[user(color)]];
    float3 specular [[user(specular)]];
    float fog [[user(fog)]];
    float point_size [[point_size]];
    float clip_distance [[clip_distance]] [3];
};

// Colour attachment 0 with its second source for the blend.
struct DualOutput {
    float4 color [[color(0), index(0)]];
    float4 source [[color(0), index(1)]];
};

// 16 x log2|x| as the GE computes it: the exponent and the top four mantissa bits.
int ge_log16(float x) {
    return int((as_type<uint>(x) >> 19) & 0xFFFu) - 2032;
}

float3 unit_or(float3 v, float3 otherwise) {
    const float squared = dot(v, v);
    return squared > 0.0f ? v * rsqrt(squared) : otherwise;
}

float3x3 upper_3x3(float4x4 m) {
    return float3x3(m[0].xyz, m[1].xyz, m[2].xyz);
}

// The GE's per-vertex lighting in world space; the separate specular term goes to `specular`.
float4 light_vertex(GeVertex v, constant LightingUniforms& l, thread float3& specular) {
    const float4 vertex_color = unpack_unorm4x8_to_float(v.color);
    const bool has_color = l.flags.y != 0;
    const uint update = l.flags.x;
    const float4 material_ambient = has_color && (update & 1u) != 0 ? vertex_color : l.material_ambient;
    const float3 material_diffuse = has_color && (update & 2u) != 0 ? vertex_color.rgb : l.material_diffuse.rgb;
    const float3 material_specular = has_color && (update & 4u) != 0 ? vertex_color.rgb : l.material_specular.rgb;
    const float3 world_position = (l.world * float4(v.position.xyz, 1.0f)).xyz;
    float3 normal = unit_or(upper_3x3(l.world) * v.normal.xyz, float3(0.0f, 0.0f, 1.0f));
    if (l.flags.w != 0) normal = -normal;
    const float power = l.emissive.w;
    float3 sum = l.emissive.rgb + l.ambient.rgb * material_ambient.rgb;
    float3 specular_sum = float3(0.0f);
    for (uint i = 0; i < 4; ++i) {
        constant Light& light = l.lights[i];
        if (light.mode.x == 0) continue;
        float3 to_light = light.position.xyz;
        float scale = 1.0f;
        if (light.mode.y != 0) {
            to_light -= world_position;
            const float range = length(to_light);
            const float falloff = light.attenuation.x + light.attenuation.y * range +
                                  light.attenuation.z * range * range;
            scale = saturate(1.0f / max(falloff, 1e-20f));
        }
        to_light = unit_or(to_light, float3(0.0f, 0.0f, 1.0f));
        if (light.mode.y == 2) {
            const float3 axis = unit_or(light.direction.xyz, float3(0.0f, 0.0f, 1.0f));
            const float angle = dot(axis, -to_light);
            scale *= angle >= light.spot.y ? pow(max(angle, 0.0f), light.spot.x) : 0.0f;
        }
        const float n_dot_l = dot(normal, to_light);
        float diffuse = max(n_dot_l, 0.0f);
        if (light.mode.z == 2) diffuse = pow(diffuse, power);
        sum += (light.ambient.rgb * material_ambient.rgb + light.diffuse.rgb * material_diffuse * diffuse) * scale;
        if (light.mode.z == 1 && n_dot_l >= 0.0f) {
            const float3 half_vector = unit_or(to_light + float3(0.0f, 0.0f, 1.0f), float3(0.0f, 0.0f, 1.0f));
            specular_sum += light.specular.rgb * material_specular * pow(max(dot(normal, half_vector), 0.0f), power) * scale;
        }
    }
    const float alpha = l.ambient.a * material_ambient.a;
    if (l.flags.z != 0) {
        specular = saturate(specular_sum);
    } else {
        sum += specular_sum;
        specular = float3(0.0f);
    }
    return saturate(float4(sum, alpha));
}

// The texture matrix (mode 1) or the environment map (mode 2): s, t, q.
float3 map_texture(GeVertex v, constant VertexUniforms& u, constant LightingUniforms& l) {
    if (u.texture_map.x == 1) {
        float3 source;
        switch (u.texture_map.y) {
        case 0: source = v.position.xyz; break;
        case 1: source = float3(v.uv, 0.0f); break;
        case 2: source = unit_or(v.normal.xyz, float3(0.0f)); break;
        default: source = v.normal.xyz; break;
        }
        return (u.texture_matrix * float4(source, 1.0f)).xyz;
    }
    float3 normal = upper_3x3(l.world) * v.normal.xyz;
    if (l.flags.w != 0) normal = -normal;
    const float squared = dot(normal, normal);
    const float inverse_length = squared > 0.0f ? rsqrt(squared) : 0.0f;
    const float3 world_position = (l.world * float4(v.position.xyz, 1.0f)).xyz;
    float coordinate[2];
    for (uint k = 0; k < 2; ++k) {
        constant Light& light = l.lights[(k == 0 ? u.texture_map.z : u.texture_map.w) & 3u];
        float3 to_light = light.position.xyz;
        if (light.mode.y != 0) to_light -= world_position;
        to_light = unit_or(to_light, float3(0.0f));
        if (light.mode.z == 1) to_light = unit_or(to_light + u.viewer.xyz, float3(0.0f));
        coordinate[k] = (dot(normal, to_light) * inverse_length + 1.0f) * 0.5f;
    }
    return float3(coordinate[0], coordinate[1], 1.0f);
}

vertex VertexOut ge_vertex(uint id [[vertex_id]], const device GeVertex* vertices [[buffer(0)]],
                           constant VertexUniforms& u [[buffer(1)]], constant LightingUniforms& l [[buffer(2)]]) {
    const GeVertex v = vertices[id];
    VertexOut out;
    out.uv = float3(fma(v.uv, u.uv_transform.xy, u.uv_transform.zw), 1.0f);
    out.color = unpack_unorm4x8_to_float(v.color);
    out.specular = float3(0.0f);
    out.fog = 1.0f;
    out.point_size = 1.0f;
    out.clip_distance[0] = out.clip_distance[1] = out.clip_distance[2] = 1.0f;
    if (u.mode.x != 0) {
        // Screen pixels; a pixel's centre is at +0.5, as the PSP samples it.
        float4 position = float4(v.position.x * (2.0f / 480.0f) - 1.0f, 1.0f - v.position.y * (2.0f / 272.0f),
                                 saturate(v.position.z / 65535.0f), 1.0f);
        if (u.fit.z != 0.0f) position.xy *= u.fit.xy;
        out.position = position;
        return out;
    }
    // A transformed sprite's corner is lit and fogged as the vertex its `source` names.
    GeVertex lit = v;
    if (u.mode.y != 0) lit = vertices[v.source];
    if ((u.mode.z & 2u) != 0) {
        float3 specular;
        out.color = light_vertex(lit, l, specular);
        out.specular = specular;
    }
    if ((u.mode.z & 1u) != 0) out.fog = (dot(u.view_z, float4(lit.position.xyz, 1.0f)) + l.fog.x) * l.fog.y;
    if (u.texture_map.x != 0) out.uv = map_texture(v, u, l);
    const float4 clip = u.mode.y != 0 ? v.position : u.transform * float4(v.position.xyz, 1.0f);
    // The PSP's clip space has z in -w..w, Metal's in 0..w.
    out.position = float4(fma(clip.x, u.screen.x, clip.w * u.screen.y), fma(clip.y, u.screen.z, clip.w * u.screen.w),
                          (clip.z + clip.w) * 0.5f, clip.w);
    if (u.mode.w != 0) {
        // CLIPENABLE: screen z clamped per vertex, the near plane clipped, MINZ and MAXZ
        // left to the clip distances. A vertex behind the near plane keeps its z unclamped.
        float zw = fma(clip.z, u.depth.x, clip.w * u.depth.y);
        if (clip.w > 0.0f && clip.z >= -clip.w) zw = clamp(zw, 0.0f, 65535.0f * clip.w);
        out.position.z = zw / 65535.0f;
        out.clip_distance[0] = clip.z + clip.w;
        out.clip_distance[1] = zw - u.depth.z * clip.w;
        out.clip_distance[2] = u.depth.w * clip.w - zw;
    }
    if (u.fit.z != 0.0f) out.position.xy *= u.fit.xy;
    return out;
}

// A texture that is a part of a render target: clamped between its edge texels' centres
// or repeated, then placed in the target's image.
float2 place_in_target(float2 uv, constant FragmentUniforms& f) {
    const float2 half_texel = 0.5f / (f.uv_remap.xy * float2(480.0f, 272.0f));
    const float s = f.wrap.y != 0 ? clamp(uv.x, half_texel.x, 1.0f - half_texel.x) : fract(uv.x);
    const float t = f.wrap.z != 0 ? clamp(uv.y, half_texel.y, 1.0f - half_texel.y) : fract(uv.y);
    return float2(s, t) * f.uv_remap.xy + f.uv_remap.zw;
}

// The texel, at the level the GE's rule picks.
float4 sample_texture(Varyings in, constant FragmentUniforms& f, texture2d<float> tex, sampler smp) {
    float2 uv = f.texture.w != 0 ? in.uv.xy / in.uv.z : in.uv.xy;
    if (f.wrap.x != 0) uv = place_in_target(uv, f);
    if (f.level.x == 0.0f) return tex.sample(smp, uv);
    const float q = in.position.w * in.uv.z;
    float d = f.level.y;
    if (f.level.x == 1.0f) {
        const float2 st = in.uv.xy * in.position.w;
        const float2 across = abs(dfdx(st)) * f.level.zw;
        const float2 down = abs(dfdy(st)) * f.level.zw;
        d += float(ge_log16(max(max(across.x, across.y), max(down.x, down.y))));
    }
    if (f.level.x != 2.0f) d -= float(ge_log16(q));
    if (f.level_range.z == 0.0f) return tex.sample(smp, uv, level(clamp(d, 0.0f, f.level_range.x) / 16.0f));
    // Texture detail: the level the GE would pick at internal-scale times the pixels,
    // through gradients so the anisotropic sampler follows the footprint.
    const float lod = clamp(d - f.level_range.y, 0.0f, f.level_range.x) / 16.0f;
    const float2 dx = dfdx(uv), dy = dfdy(uv);
    const float2 size = float2(float(tex.get_width()), float(tex.get_height()));
    const float rho = max(length(dx * size), length(dy * size));
    const float k = exp2(lod - log2(max(rho, 1e-8f)));
    return tex.sample(smp, uv, gradient2d(dx * k, dy * k));
}

// A value 0..1 as the GE's 8 bits: clamped, rounded half to even.
uint eight_bits(float value) {
    return uint(rint(saturate(value) * 255.0f));
}

// The colour and alpha of the GE's fixed function, with the colour and alpha tests;
// `discarded` is set when a test fails.
float4 shade(Varyings in, constant FragmentUniforms& f, texture2d<float> tex, sampler smp, thread bool& discarded) {
    const float4 c = in.color;
    float3 rgb = c.rgb;
    float alpha = c.a;
    if (kTextured) {
        float4 t = sample_texture(in, f, tex, smp);
        if (f.texture.z != 0) t.a = 1.0f;  // a 5650 frame buffer sampled as a texture has no alpha
        const bool with_alpha = f.texture.y != 0;
        switch (f.texture.x) {
        case 0: rgb = c.rgb * t.rgb; alpha = with_alpha ? c.a * t.a : c.a; break;
        case 1: rgb = with_alpha ? mix(c.rgb, t.rgb, float3(t.a)) : t.rgb; alpha = c.a; break;
        // Blend mixes the colour towards the texture environment colour, by the texel.
        case 2: rgb = mix(c.rgb, f.environment.rgb, t.rgb); alpha = with_alpha ? c.a * t.a : c.a; break;
        case 4: rgb = c.rgb + t.rgb; alpha = with_alpha ? c.a * t.a : c.a; break;
        default: rgb = t.rgb; alpha = with_alpha ? t.a : c.a; break;
        }
        if (f.environment.w != 0.0f) rgb *= 2.0f;  // colour doubling
        rgb = min(rgb, float3(1.0f));
    }
    rgb = min(rgb + in.specular, float3(1.0f));
    if (f.fog.w != 0.0f) rgb = mix(f.fog.rgb, rgb, float3(saturate(in.fog)));
    discarded = false;
    if (kColorTest) {
        const uint value = (eight_bits(rgb.r) | eight_bits(rgb.g) << 8 | eight_bits(rgb.b) << 16) & f.color_test.z;
        const uint reference = f.color_test.y & f.color_test.z;
        switch (f.color_test.x) {
        case 0: discarded = true; break;
        case 2: discarded = value != reference; break;
        case 3: discarded = value == reference; break;
        default: break;
        }
    }
    if (kAlphaTest) {
        const uint value = eight_bits(alpha) & f.alpha_test.z;
        const uint reference = f.alpha_test.y & f.alpha_test.z;
        bool pass = true;
        switch (f.alpha_test.x) {
        case 0: pass = false; break;
        case 1: pass = true; break;
        case 2: pass = value == reference; break;
        case 3: pass = value != reference; break;
        case 4: pass = value < reference; break;
        case 5: pass = value <= reference; break;
        case 6: pass = value > reference; break;
        case 7: pass = value >= reference; break;
        default: break;
        }
        if (!pass) discarded = true;
    }
    if (f.fix.w != 0.0f) rgb *= f.fix.rgb;  // the blend then takes the colour with factor one
    return float4(rgb, alpha);
}

// The PSP never stores a fragment's alpha: the target's alpha is the stencil.
float4 stored(float4 color, constant FragmentUniforms& f) {
    return f.stencil.x != 0 ? float4(color.rgb, float(f.stencil.y) / 255.0f) : color;
}

// A GE blend factor on the fragment s and the destination d; the doubled ones unclamped.
float3 ge_factor(uint factor, bool source_side, float4 s, float4 d, constant FragmentUniforms& f) {
    switch (factor) {
    case 0: return source_side ? d.rgb : s.rgb;
    case 1: return float3(1.0f) - (source_side ? d.rgb : s.rgb);
    case 2: return float3(s.a);
    case 3: return float3(1.0f - s.a);
    case 4: return float3(d.a);
    case 5: return float3(1.0f - d.a);
    case 6: return float3(2.0f * s.a);
    case 7: return float3(1.0f - 2.0f * s.a);
    case 8: return float3(2.0f * d.a);
    case 9: return float3(1.0f - 2.0f * d.a);
    case 10: return source_side ? f.fix_source.rgb : f.fix_destination.rgb;
    default: return float3(source_side ? 1.0f : 0.0f);
    }
}

float3 ge_blend(float4 s, float4 d, constant FragmentUniforms& f) {
    switch (f.blend.w) {
    case 3: return min(s.rgb, d.rgb);
    case 4: return max(s.rgb, d.rgb);
    case 5: return abs(s.rgb - d.rgb);
    default: break;
    }
    const float3 a = s.rgb * ge_factor(f.blend.y, true, s, d, f);
    const float3 b = d.rgb * ge_factor(f.blend.z, false, s, d, f);
    if (f.blend.w == 1) return a - b;
    if (f.blend.w == 2) return b - a;
    return a + b;
}

// The 16-bit target's store: rounded, dithered, clamped once, then the format's top bits
// repeated back to 8 bits, so a later 16-bit store packs them exactly.
float3 sixteen_bit(float3 rgb, float4 pixel, constant FragmentUniforms& f) {
    float3 value = rint(rgb * 255.0f);
    if (f.target.y != 0) {
        const uint2 at = uint2(pixel.xy) & 3u;
        const uint nibble = (f.dither[at.y] >> (4u * at.x)) & 0xFu;
        value += float(int(nibble ^ 8u) - 8);
    }
    const uint3 c = uint3(clamp(value, float3(0.0f), float3(255.0f)));
    uint3 kept;
    switch (f.target.x) {
    case 0: kept = uint3((c.r >> 3) << 3 | (c.r >> 3) >> 2, (c.g >> 2) << 2 | (c.g >> 2) >> 4, (c.b >> 3) << 3 | (c.b >> 3) >> 2); break;
    case 1: kept = (c >> 3u) << 3u | (c >> 3u) >> 2u; break;
    default: kept = (c >> 4u) * 17u; break;
    }
    return float3(kept) / 255.0f;
}

fragment float4 ge_fragment(Varyings in [[stage_in]], constant FragmentUniforms& f [[buffer(0)]],
                            texture2d<float> tex [[texture(0)]], sampler smp [[sampler(0)]]) {
    bool discarded;
    const float4 s = shade(in, f, tex, smp, discarded);
    if (discarded) discard_fragment();
    return stored(s, f);
}

fragment DualOutput ge_fragment_dual(Varyings in [[stage_in]], constant FragmentUniforms& f [[buffer(0)]],
                                     texture2d<float> tex [[texture(0)]], sampler smp [[sampler(0)]]) {
    bool discarded;
    const float4 s = shade(in, f, tex, smp, discarded);
    if (discarded) discard_fragment();
    DualOutput out;
    out.color = stored(s, f);
    out.source = float4(s.a);  // what a factor reading the second source's alpha takes
    return out;
}

// The PSP blends, dithers and keeps the format's bits in that order, so this entry point
// blends itself with the attachment's colour and its pipeline does not blend.
fragment float4 ge_fragment_16(Varyings in [[stage_in]], float4 destination [[color(0)]],
                               constant FragmentUniforms& f [[buffer(0)]], texture2d<float> tex [[texture(0)]],
                               sampler smp [[sampler(0)]]) {
    bool discarded;
    const float4 s = shade(in, f, tex, smp, discarded);
    if (discarded) discard_fragment();
    const float3 rgb = f.blend.x != 0 ? ge_blend(s, destination, f) : s.rgb;
    return stored(float4(sixteen_bit(rgb, in.position, f), s.a), f);
}
)";

namespace shader_layout {

// Both numbers are in bytes. A struct's size includes its tail padding, so multiplying it by an
// array bound gives the array's full extent.
struct TypeSize {
    uint64_t size = 0, align = 0;
};

// Written out because the <cctype> tests cannot be called in a constant expression.
constexpr bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Answers the index just past the struct's opening brace, where the member walk begins, or npos
// when no declaration has this name.
constexpr size_t struct_body(std::string_view source, std::string_view name) {
    const std::string_view head = "struct ";
    // Each retry starts one character after the last hit, so a struct whose name does not match is
    // passed over and the search still ends.
    for (size_t at = source.find(head); at != std::string_view::npos; at = source.find(head, at + 1)) {
        const size_t start = at + head.size();
        // The character after the name must end the word. Without that test a search for "Light"
        // would also accept "LightingUniforms", and the result would depend on which is declared
        // first.
        if (source.substr(start, name.size()) == name && !word_char(source[start + name.size()]))
            return source.find('{', start) + 1;
    }
    return std::string_view::npos;
}

// Declared ahead because layout() and type_size() call each other: a member such as lights has a
// struct type whose own layout must be worked out first.
constexpr TypeSize type_size(std::string_view source, std::string_view type);

// Walks a struct's members; answers the offset of `member` (or the struct's size for "").
constexpr uint64_t layout(std::string_view source, std::string_view name, std::string_view member,
                          uint64_t* align_out = nullptr) {
    // From here `at` is the one cursor through the text. Each turn of the loop reads a type, a
    // name, an optional array bound and a semicolon, then places the member.
    size_t at = struct_body(source, name);
    // Reaching a throw makes the evaluation no constant expression, so inside a static_assert it
    // becomes a build error.
    if (at == std::string_view::npos) throw "a struct the shader source does not declare";
    // The alignment starts at 1 so the roundings below never divide by zero, even for a struct
    // without members.
    uint64_t offset = 0, align = 1;
    while (true) {
        while (source[at] == ' ' || source[at] == '\n') ++at;
        // The first closing brace in member position ends the struct; a member's own type is
        // looked up by name and never written inline.
        if (source[at] == '}') break;
        size_t end = at;
        while (word_char(source[end])) ++end;
        // A view into the source text, so it stays valid while the cursor moves on.
        const std::string_view type = source.substr(at, end - at);
        at = end;
        while (source[at] == ' ') ++at;
        end = at;
        while (word_char(source[end])) ++end;
        const std::string_view field = source.substr(at, end - at);
        at = end;
        // A member without brackets counts as one element.
        uint64_t count = 1;
        if (source[at] == '[') {
            count = 0;
            // The bound is folded digit by digit, so "[16]" goes 1, then 16. It must be a plain
            // decimal number, since every character up to the bracket is taken as a digit.
            for (++at; source[at] != ']'; ++at) count = count * 10 + static_cast<uint64_t>(source[at] - '0');
            ++at;
        }
        // Catches the forms the walk does not know: a comma list, an attribute, a space before the
        // bracket or a comment between members all leave something other than a semicolon here.
        if (source[at] != ';') throw "a member the layout reader cannot read";
        ++at;
        // For a struct type this starts a fresh walk of that struct in the same text.
        const TypeSize t = type_size(source, type);
        // Rounds up to the member's alignment by integer division: offset 28 with alignment 16
        // gives 43 / 16 = 2, so 32, while 32 stays 32.
        offset = (offset + t.align - 1) / t.align * t.align;
        // Compared after the rounding and before the size is added, so the answer is where the
        // member itself begins. With an empty `member` no parsed name matches and the walk runs to
        // the closing brace.
        if (field == member) return offset;
        offset += t.size * count;
        // A struct is aligned as its strictest member; GeVertex gets 16 from its float4 members
        // although it also holds plain uints.
        if (t.align > align) align = t.align;
    }
    // The brace was reached without a match. A misspelt or removed field stops the build here
    // instead of being answered with the struct's size.
    if (!member.empty()) throw "a member the struct does not have";
    // Set on a full walk alone, which is the case type_size() asks for; a search for a member
    // returns earlier and leaves it untouched.
    if (align_out != nullptr) *align_out = align;
    // Tail padding: a struct ending at byte 52 with alignment 16 takes 64, which is also the step
    // from one array element to the next.
    return (offset + align - 1) / align * align;
}

// The table holds the types that the records use. Any other name is taken for a struct, so a
// float3 member finds no declaration and stops the build until the table knows its size and
// alignment.
constexpr TypeSize type_size(std::string_view source, std::string_view type) {
    if (type == "float" || type == "uint") return {4, 4};
    if (type == "float2") return {8, 8};
    if (type == "float4" || type == "uint4") return {16, 16};
    // A matrix is four float4 columns, hence 64 bytes but the alignment of one column.
    if (type == "float4x4") return {64, 16};
    uint64_t align = 1;
    // An empty member name asks for the whole size, and the same walk fills in the alignment.
    const uint64_t size = layout(source, type, "", &align);
    return {size, align};
}

// Braces, brackets and parentheses close in the order they opened: the text is compiled
// only on macOS, so an edit that breaks its nesting is caught in every build.
constexpr bool nested(std::string_view source) {
    // A stack of the brackets still open, with `depth` as its height and the index of the next
    // free place.
    char open[64] = {};
    size_t depth = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        // Line comments are skipped because prose may hold a lone bracket. The inner loop stops on
        // the newline and the outer step passes it. Block comments and quoted text get no such
        // treatment, so brackets in them would count.
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n') ++i;
            continue;
        }
        if (c == '{' || c == '[' || c == '(') {
            // Nesting deeper than 64 is answered as a failure, which keeps the write below inside
            // the array.
            if (depth == sizeof open) return false;
            open[depth++] = c;
        } else if (c == '}' || c == ']' || c == ')') {
            // The opening bracket that this closing one has to meet on top of the stack.
            const char wanted = c == '}' ? '{' : c == ']' ? '[' : '(';
            // The zero test comes first so that the unsigned depth is not taken below zero. For
            // "([)]" the ")" pops "[" where "(" was wanted, and the answer is false.
            if (depth == 0 || open[--depth] != wanted) return false;
        }
    }
    // Anything left on the stack was opened and never closed.
    return depth == 0;
}
// Run before the layout checks, so a broken bracket is reported by this message as well as by
// whatever the reader makes of the text.
static_assert(nested(shader_text), "the shader source's braces, brackets or parentheses do not close");

// Ties the reader to shader_text; the empty member name selects the size.
constexpr uint64_t size_of(std::string_view name) { return layout(shader_text, name, ""); }
// Named apart from the standard offsetof macro, which gives the C++ side of each comparison.
constexpr uint64_t offset_of(std::string_view name, std::string_view member) {
    return layout(shader_text, name, member);
}

// One member name serves both sides, so a field must be called the same in C++ and in the shader,
// while the structs may differ in name, as GpuVertex and GeVertex do. The name is also put into
// the message, so a failure says which field moved.
#define SKELDA_SHADER_FIELD(Struct, Shader, member) \
    static_assert(offsetof(Struct, member) == offset_of(Shader, #member), #Shader "." #member " moved")

// 16 + 8 + 4 + 4 + 16 = 48 bytes. ge_vertex indexes the buffer as an array, so a different size
// would put every vertex after the first at the wrong address.
static_assert(size_of("GeVertex") == sizeof(GpuVertex));
// Byte 16, right after the position.
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", uv);
// Byte 24. The shader unpacks this uint into four 8-bit channels, so it has to be one whole 4-byte
// word.
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", color);
// Byte 28. The shader uses it as an index into the same vertex buffer when mode.y is set, so
// reading another field here would fetch an unrelated vertex.
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", source);
// Byte 32, already a multiple of 16, so no padding comes before it.
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", normal);
// Two matrices and eight 16-byte vectors make 256 bytes. The size alone would not notice two
// float4 members changing places, which is why single offsets are checked too.
static_assert(size_of("VertexUniforms") == sizeof(VertexUniforms));
// Byte 64, just behind the first matrix.
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", screen);
// Byte 96. Its four words steer ge_vertex: x takes the screen-pixel path, y the sprite path, z
// holds the lighting and fog bits and w turns on the depth clamp and clip distances.
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", mode);
// Byte 144. Being a matrix it moves everything after it by 64 bytes, so a field added before it
// shows up here.
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", texture_matrix);
// Byte 208, the first member behind the second matrix.
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", viewer);
// Byte 240, the last member: its 16 bytes end exactly at the struct's 256.
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", fit);
// Eight 16-byte members, 128 bytes. This is also the step between lights in the array below, so an
// error here would grow with each light's index.
static_assert(size_of("Light") == sizeof(Light));
// Byte 112, the last member. Its x switches the light on, y says whether the position is a point
// or a direction, and z picks the diffuse and specular variant.
SKELDA_SHADER_FIELD(Light, "Light", mode);
// 64 for the matrix, 7 x 16 for the vectors and 4 x 128 for the lights: 688 bytes.
static_assert(size_of("LightingUniforms") == sizeof(LightingUniforms));
// Byte 160, behind the matrix and six vectors.
SKELDA_SHADER_FIELD(LightingUniforms, "LightingUniforms", flags);
// Byte 176. The reader has to resolve Light through type_size() before it can align this member.
SKELDA_SHADER_FIELD(LightingUniforms, "LightingUniforms", lights);
// Sixteen members of 16 bytes, 256 in all. Each is a float4 or a uint4, so a swap never changes
// the total and the offsets below have to catch it.
static_assert(size_of("FragmentUniforms") == sizeof(FragmentUniforms));
// Byte 64. stored() reads it for every fragment: x says whether to replace the alpha, y is the
// value written.
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", stencil);
// Byte 112, holding the test function, the reference and the mask in x, y and z.
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", color_test);
// Byte 176. Each word is one row of the 4x4 pattern with a signed nibble per column: 0xF becomes 7
// - 8 = -1, and 0x7 becomes 15 - 8 = 7.
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", dither);
// Byte 208: scale in xy and offset in zw, which place a texture that is part of a render target.
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", uv_remap);
// Byte 224, beside the remap it switches on through x; y and z choose clamping or repeating for
// each axis.
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", wrap);

#undef SKELDA_SHADER_FIELD

}  // namespace shader_layout

}  // namespace skelda::gpu::metal_backend
