/*
 * Defines the vertex record and the uniform blocks for the vertex, lighting and fragment stages;
 * they hold data and have no behaviour. The array types align to 4 bytes in C++, so the compiler
 * will not insert the padding a shader's 16-byte vectors need, and the member order has to put
 * them on 16-byte boundaries by itself. The asserts at the end check this while compiling, so a
 * member that is added, moved or resized stops the build until the numbers, and the shader's
 * struct with them, are brought into line.
 */
#pragma once
// The records the CPU hands the shader program, laid out byte for byte as the shader's own
// structs (float and uint 4 bytes, float2 8, float4 and uint4 16, float4x4 64).

#include <array>
#include <cstddef>
#include <cstdint>

namespace skelda::gpu::metal_backend {

using float4 = std::array<float, 4>;
using uint4 = std::array<uint32_t, 4>;
using float4x4 = std::array<float, 16>;

// uv, color and source together fill 8 + 4 + 4 = 16 bytes, which puts normal at offset 32.
struct GpuVertex {
    float4 position{0, 0, 0, 1};
    float uv[2] = {0, 0};
    uint32_t color = 0xFFFFFFFFu;  // 0xAABBGGRR
    uint32_t source = 0;           // a sprite corner's lit vertex, in the same buffer
    float4 normal{0, 0, 0, 0};
};

// The first matrix and five vectors take 64 + 5 * 16 = 144 bytes, where texture_matrix starts.
struct VertexUniforms {
    float4x4 transform{};
    float4 screen{};
    float4 uv_transform{};
    uint4 mode{};
    float4 view_z{};
    uint4 texture_map{};
    float4x4 texture_matrix{};
    float4 viewer{};
    float4 depth{};
    float4 fit{};
};

// Seven vectors and mode make 128 bytes, a multiple of 16, so an array of lights needs no padding
// between elements.
struct Light {
    float4 position{}, direction{}, attenuation{}, spot{}, ambient{}, diffuse{}, specular{};
    uint4 mode{};
};

// The lights start at 64 + 6 * 16 + 16 = 176, and four of them bring the size to 176 + 512 = 688.
struct LightingUniforms {
    float4x4 world{};
    float4 ambient{}, emissive{}, material_ambient{}, material_diffuse{}, material_specular{}, fog{};
    uint4 flags{};
    Light lights[4] = {};
};

// Sixteen members of 16 bytes each. set_pipeline_key fills stencil, alpha_test and color_test, and
// shader_blend fills blend as on flag, source factor, destination factor and equation. Zero in the
// first word of stencil or blend, the default, means off.
struct FragmentUniforms {
    float4 fix{};
    uint4 texture{};
    uint4 alpha_test{};
    float4 fog{};
    uint4 stencil{};
    float4 level{};
    float4 level_range{};
    uint4 color_test{};
    uint4 blend{};
    float4 fix_source{};
    float4 fix_destination{};
    uint4 dither{};
    uint4 target{};
    float4 uv_remap{};
    uint4 wrap{};
    float4 environment{};  // rgb: the texture environment colour; w: 1 when the colour is doubled
};

static_assert(sizeof(GpuVertex) == 48 && offsetof(GpuVertex, uv) == 16 && offsetof(GpuVertex, color) == 24 &&
              offsetof(GpuVertex, source) == 28 && offsetof(GpuVertex, normal) == 32);
static_assert(sizeof(VertexUniforms) == 256 && offsetof(VertexUniforms, screen) == 64 &&
              offsetof(VertexUniforms, uv_transform) == 80 && offsetof(VertexUniforms, mode) == 96 &&
              offsetof(VertexUniforms, view_z) == 112 && offsetof(VertexUniforms, texture_map) == 128 &&
              offsetof(VertexUniforms, texture_matrix) == 144 && offsetof(VertexUniforms, viewer) == 208 &&
              offsetof(VertexUniforms, depth) == 224 && offsetof(VertexUniforms, fit) == 240);
static_assert(sizeof(Light) == 128 && offsetof(Light, mode) == 112);
static_assert(sizeof(LightingUniforms) == 688 && offsetof(LightingUniforms, ambient) == 64 &&
              offsetof(LightingUniforms, emissive) == 80 && offsetof(LightingUniforms, fog) == 144 &&
              offsetof(LightingUniforms, flags) == 160 && offsetof(LightingUniforms, lights) == 176);
static_assert(sizeof(FragmentUniforms) == 256 && offsetof(FragmentUniforms, texture) == 16 &&
              offsetof(FragmentUniforms, alpha_test) == 32 && offsetof(FragmentUniforms, fog) == 48 &&
              offsetof(FragmentUniforms, stencil) == 64 && offsetof(FragmentUniforms, level) == 80 &&
              offsetof(FragmentUniforms, level_range) == 96 && offsetof(FragmentUniforms, color_test) == 112 &&
              offsetof(FragmentUniforms, blend) == 128 && offsetof(FragmentUniforms, fix_source) == 144 &&
              offsetof(FragmentUniforms, fix_destination) == 160 && offsetof(FragmentUniforms, dither) == 176 &&
              offsetof(FragmentUniforms, target) == 192 && offsetof(FragmentUniforms, uv_remap) == 208 &&
              offsetof(FragmentUniforms, wrap) == 224 && offsetof(FragmentUniforms, environment) == 240);

}  // namespace skelda::gpu::metal_backend
