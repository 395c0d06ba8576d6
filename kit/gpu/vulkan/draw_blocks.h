#pragma once
// The three uniform blocks a draw's programs read, built from the draw record: Environment
// (ambient light, fog, the four lights, depth clamping), Object (world matrix, material,
// texture mapping, the placement of a sampled render target) and Raw (the layout of raw GE
// vertices and the bone matrices of skinned ones). Pure, so the layouts are tested without a GPU.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu {

using Vec4f = std::array<float, 4>;

struct EnvironmentBlock {
    Vec4f ambient{};
    Vec4f fog{};
    Vec4f fog_color{};
    Vec4f light_position[4]{};
    Vec4f light_direction[4]{};
    Vec4f light_attenuation[4]{};
    Vec4f light_spot[4]{};
    Vec4f light_ambient[4]{};
    Vec4f light_diffuse[4]{};
    Vec4f light_specular[4]{};
    Vec4f depth{};
};
static_assert(sizeof(EnvironmentBlock) == 512, "the Environment block is 512 bytes");

struct ObjectBlock {
    float world[16]{};
    Vec4f flags{};
    Vec4f emissive{};
    Vec4f material_ambient{};
    Vec4f material_diffuse{};
    Vec4f material_specular{};
    Vec4f texture_map{};
    float texture_matrix[16]{};
    Vec4f viewer{};
    Vec4f uv_remap{1, 1, 0, 0};
};
static_assert(sizeof(ObjectBlock) == 256, "the Object block is 256 bytes");

struct RawBlock {
    uint32_t format[4]{};
    uint32_t extra[4]{};
    Vec4f bones[32]{};
};
static_assert(sizeof(RawBlock) == 544, "the Raw block is 544 bytes");

// A GE colour (0xBBGGRR) as (R, G, B) / 255 with the given fourth value.
Vec4f colour_vector(uint32_t bgr, float w);

// The depth values of a clamping draw: viewport z scale and centre, lowest and highest depth.
std::array<float, 4> clamp_depth_values(const DrawCall& call);

EnvironmentBlock environment_block(const DrawCall& call, const std::array<float, 4>& depth);

// The material colours of lit draws, recomputed only when the draw's material generation moves.
struct MaterialColours {
    uint64_t generation = 0;  // 0: none yet
    Vec4f emissive{}, ambient{}, diffuse{}, specular{};
    // True when the colours were computed again.
    bool update(const DrawCall& call);
};

// The render target a draw samples, in PSP pixels of the target it lives in.
struct TexturePlacement {
    bool render_target = false;
    float width = 0, height = 0, x = 0, y = 0;
};

// mapping: the texture-mapping mode in force (0 none, 1 projection, 2 shade).
ObjectBlock object_block(const DrawCall& call, bool lit, const MaterialColours& material, uint32_t mapping,
                         const TexturePlacement& placement);

// The Raw block of a raw draw and its size in bytes (32, or 32 + 64 per bone with skinning).
// material: the draw's material ambient colour stands in for vertex colours.
size_t raw_block(const DrawCall& call, bool material, uint32_t check_index, RawBlock& out);

}  // namespace halvard::gpu
