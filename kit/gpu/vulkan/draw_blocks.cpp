/*
 * Packs the state of one draw record into the fixed layouts that shader programs read as uniform
 * data. Switches and small enumerations travel as floats in spare fourth components, so a change
 * of position here needs the same change in the programs. Material colours are cached across draws
 * in MaterialColours, which must be updated for a draw before object_block copies from it. The
 * other functions depend on their arguments alone.
 */
#include "kit/gpu/vulkan/draw_blocks.h"

#include <cmath>
#include <cstring>

#include "kit/gpu/vertex_decoder.h"

namespace halvard::gpu {
namespace {

// Offsets 0 to 0xFE fit the byte; 0xFF is kept to mean an absent attribute, so a negative or
// larger offset turns into it.
uint32_t offset_byte(int32_t offset) { return offset < 0 || offset > 0xFE ? 0xFFu : static_cast<uint32_t>(offset); }

}  // namespace

// Red sits in the lowest byte: 0x0000FF gives (1, 0, 0, w).
Vec4f colour_vector(uint32_t bgr, float w) {
    return {static_cast<float>(bgr & 0xFFu) / 255.0f, static_cast<float>((bgr >> 8) & 0xFFu) / 255.0f,
            static_cast<float>((bgr >> 16) & 0xFFu) / 255.0f, w};
}

std::array<float, 4> clamp_depth_values(const DrawCall& call) {
    return {call.viewport.scale_z, call.viewport.center_z, static_cast<float>(call.depth.min_z),
            static_cast<float>(call.depth.max_z)};
}

EnvironmentBlock environment_block(const DrawCall& call, const std::array<float, 4>& depth) {
    EnvironmentBlock b;
    const LightingState& l = call.lighting;
    b.ambient = colour_vector(l.ambient_color, static_cast<float>(l.ambient_alpha & 0xFFu) / 255.0f);
    b.fog = {call.fog.end, call.fog.scale, 0.0f, 0.0f};
    b.fog_color = colour_vector(call.fog.color, 1.0f);
    for (int i = 0; i < 4; ++i) {
        const LightState& light = l.lights[i];
        // The fourth component tells the program whether the light is on; the direction and
        // attenuation below carry type and kind the same way.
        b.light_position[i] = {light.position[0], light.position[1], light.position[2], light.enabled ? 1.0f : 0.0f};
        b.light_direction[i] = {light.direction[0], light.direction[1], light.direction[2],
                                static_cast<float>(light.type)};
        b.light_attenuation[i] = {light.attenuation[0], light.attenuation[1], light.attenuation[2],
                                  static_cast<float>(light.kind)};
        b.light_spot[i] = {light.spot_exponent, light.spot_cutoff, 0.0f, 0.0f};
        b.light_ambient[i] = colour_vector(light.ambient, 1.0f);
        b.light_diffuse[i] = colour_vector(light.diffuse, 1.0f);
        b.light_specular[i] = colour_vector(light.specular, 1.0f);
    }
    b.depth = {depth[0], depth[1], depth[2], depth[3]};
    return b;
}

bool MaterialColours::update(const DrawCall& call) {
    // Generation 0 marks an empty cache, so a draw whose own generation is 0 is computed each
    // time.
    if (generation != 0 && generation == call.material_generation) return false;
    generation = call.material_generation;
    const LightingState& l = call.lighting;
    // The fourth components carry specular power, light mode and the reversed-normals switch, so
    // those must also move the generation or the old values stay in use.
    emissive = colour_vector(l.emissive, l.specular_power);
    ambient = colour_vector(call.material_color, static_cast<float>(call.material_color >> 24) / 255.0f);
    diffuse = colour_vector(l.diffuse, static_cast<float>(l.light_mode));
    specular = colour_vector(l.specular, l.reverse_normals ? 1.0f : 0.0f);
    return true;
}

ObjectBlock object_block(const DrawCall& call, bool lit, const MaterialColours& material, uint32_t mapping,
                         const TexturePlacement& placement) {
    // The defaults serve unlit and unmapped draws: zero flags and a texture remap of scale 1 and
    // offset 0.
    ObjectBlock b;
    std::memcpy(b.world, call.world, sizeof b.world);
    if (lit) {
        b.flags = {1.0f, call.vertex_has_color ? 1.0f : 0.0f, 0.0f, static_cast<float>(call.lighting.material_update)};
        b.emissive = material.emissive;
        b.material_ambient = material.ambient;
        b.material_diffuse = material.diffuse;
        b.material_specular = material.specular;
    }
    if (mapping != 0) {
        b.texture_map = {static_cast<float>(mapping), static_cast<float>(call.texture_map_source),
                         static_cast<float>(call.shade_light_s), static_cast<float>(call.shade_light_t)};
        std::memcpy(b.texture_matrix, call.texture_matrix, sizeof b.texture_matrix);
        // Elements 2, 6 and 10 are the third row of the column-major view matrix, which is the
        // eye's z axis in world space. A zero row is left at zero instead of being divided by its
        // length.
        float x = call.view[2], y = call.view[6], z = call.view[10];
        const float length = std::sqrt(x * x + y * y + z * z);
        if (length > 0.0f) {
            x /= length;
            y /= length;
            z /= length;
        }
        b.viewer = {x, y, z, call.lighting.reverse_normals ? 1.0f : 0.0f};
    }
    if (placement.render_target) {
        // Scale first, then offset, as fractions of 480 x 272: a target 240 wide at x = 120 gives
        // scale 0.5 and offset 0.25.
        b.uv_remap = {placement.width / 480.0f, placement.height / 272.0f, placement.x / 480.0f,
                      placement.y / 272.0f};
    }
    return b;
}

size_t raw_block(const DrawCall& call, bool material, uint32_t check_index, RawBlock& out) {
    out = RawBlock{};
    const VertexFormat f = vertex_format(call.vertex_type);
    out.format[0] = call.raw_vertex_stride;
    out.format[1] = call.vertex_type;
    // Four offsets share one word, from weights in the lowest byte up to normals in the highest.
    // The position offset gets a whole word of its own.
    out.format[2] = offset_byte(f.weight_offset) | offset_byte(f.texcoord_offset) << 8 |
                    offset_byte(f.color_offset) << 16 | offset_byte(f.normal_offset) << 24;
    out.format[3] = f.position_offset < 0 ? 0u : static_cast<uint32_t>(f.position_offset);
    out.extra[0] = material ? call.material_color : 0xFFFFFFFFu;
    out.extra[1] = check_index;
    const bool weights = ((call.vertex_type >> 9) & 3u) != 0;
    if (!weights || call.bone_matrices == nullptr) return 32;
    // Three bits plus one give 1 to 8 bones, and 8 bones of 4 columns fill the 32 entries of bones
    // exactly.
    const uint32_t count = ((call.vertex_type >> 14) & 7u) + 1u;
    for (uint32_t bone = 0; bone < count; ++bone) {
        // A source matrix is 12 floats, four columns of three; each column is padded to four for
        // the block.
        const float* m = call.bone_matrices + bone * 12;
        for (uint32_t column = 0; column < 4; ++column)
            out.bones[bone * 4 + column] = {m[column * 3], m[column * 3 + 1], m[column * 3 + 2], 0.0f};
    }
    // Only the used part is counted: 2 bones give 160 bytes, 8 give the full 544.
    return 32 + 64 * size_t{count};
}

}  // namespace halvard::gpu
