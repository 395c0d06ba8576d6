#pragma once
// The shader program's source text, kept in the program and compiled at start. Its record
// structs are read here at compile time by the shading language's sizes and alignments
// (float and uint 4, float2 8, float4 and uint4 16, float4x4 64), so a field moved on either
// side stops the build.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/metal/metal_records.h"

namespace skelda::gpu::metal_backend {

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
};

struct VertexOut { float4 position [[position]]; float2 uv; float4 color; };

vertex VertexOut ge_vertex(uint id [[vertex_id]]) { VertexOut out; out.position = float4(0, 0, 0, 1); out.uv = 0; out.color = 1; return out; }
fragment float4 ge_fragment(VertexOut in [[stage_in]]) { return in.color; }
fragment float4 ge_fragment_16(VertexOut in [[stage_in]]) { return in.color; }
fragment float4 ge_fragment_dual(VertexOut in [[stage_in]]) { return in.color; }
)";

namespace shader_layout {

struct TypeSize {
    uint64_t size = 0, align = 0;
};

constexpr bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr size_t struct_body(std::string_view source, std::string_view name) {
    const std::string_view head = "struct ";
    for (size_t at = source.find(head); at != std::string_view::npos; at = source.find(head, at + 1)) {
        const size_t start = at + head.size();
        if (source.substr(start, name.size()) == name && !word_char(source[start + name.size()]))
            return source.find('{', start) + 1;
    }
    return std::string_view::npos;
}

constexpr TypeSize type_size(std::string_view source, std::string_view type);

// Walks a struct's members; answers the offset of `member` (or the struct's size for "").
constexpr uint64_t layout(std::string_view source, std::string_view name, std::string_view member,
                          uint64_t* align_out = nullptr) {
    size_t at = struct_body(source, name);
    if (at == std::string_view::npos) throw "a struct the shader source does not declare";
    uint64_t offset = 0, align = 1;
    while (true) {
        while (source[at] == ' ' || source[at] == '\n') ++at;
        if (source[at] == '}') break;
        size_t end = at;
        while (word_char(source[end])) ++end;
        const std::string_view type = source.substr(at, end - at);
        at = end;
        while (source[at] == ' ') ++at;
        end = at;
        while (word_char(source[end])) ++end;
        const std::string_view field = source.substr(at, end - at);
        at = end;
        uint64_t count = 1;
        if (source[at] == '[') {
            count = 0;
            for (++at; source[at] != ']'; ++at) count = count * 10 + static_cast<uint64_t>(source[at] - '0');
            ++at;
        }
        if (source[at] != ';') throw "a member the layout reader cannot read";
        ++at;
        const TypeSize t = type_size(source, type);
        offset = (offset + t.align - 1) / t.align * t.align;
        if (field == member) return offset;
        offset += t.size * count;
        if (t.align > align) align = t.align;
    }
    if (!member.empty()) throw "a member the struct does not have";
    if (align_out != nullptr) *align_out = align;
    return (offset + align - 1) / align * align;
}

constexpr TypeSize type_size(std::string_view source, std::string_view type) {
    if (type == "float" || type == "uint") return {4, 4};
    if (type == "float2") return {8, 8};
    if (type == "float4" || type == "uint4") return {16, 16};
    if (type == "float4x4") return {64, 16};
    uint64_t align = 1;
    const uint64_t size = layout(source, type, "", &align);
    return {size, align};
}

constexpr uint64_t size_of(std::string_view name) { return layout(shader_text, name, ""); }
constexpr uint64_t offset_of(std::string_view name, std::string_view member) {
    return layout(shader_text, name, member);
}

#define SKELDA_SHADER_FIELD(Struct, Shader, member) \
    static_assert(offsetof(Struct, member) == offset_of(Shader, #member), #Shader "." #member " moved")

static_assert(size_of("GeVertex") == sizeof(GpuVertex));
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", uv);
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", color);
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", source);
SKELDA_SHADER_FIELD(GpuVertex, "GeVertex", normal);
static_assert(size_of("VertexUniforms") == sizeof(VertexUniforms));
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", screen);
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", mode);
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", texture_matrix);
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", viewer);
SKELDA_SHADER_FIELD(VertexUniforms, "VertexUniforms", fit);
static_assert(size_of("Light") == sizeof(Light));
SKELDA_SHADER_FIELD(Light, "Light", mode);
static_assert(size_of("LightingUniforms") == sizeof(LightingUniforms));
SKELDA_SHADER_FIELD(LightingUniforms, "LightingUniforms", flags);
SKELDA_SHADER_FIELD(LightingUniforms, "LightingUniforms", lights);
static_assert(size_of("FragmentUniforms") == sizeof(FragmentUniforms));
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", stencil);
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", color_test);
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", dither);
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", uv_remap);
SKELDA_SHADER_FIELD(FragmentUniforms, "FragmentUniforms", wrap);

#undef SKELDA_SHADER_FIELD

}  // namespace shader_layout

}  // namespace skelda::gpu::metal_backend
