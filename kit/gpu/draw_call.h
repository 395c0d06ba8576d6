#pragma once
// The two records every GE backend receives: one draw with all the render state it needs,
// and one block transfer. They hold values, not references to the GE registers, so a draw
// can be drawn, stored or compared without the GE state that produced it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvard::gpu {

// One decoded vertex: ten 4-byte fields with nothing between them (backends copy it as a block).
struct Vertex {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float w = 1.0f;
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    float u = 0.0f, v = 0.0f;
    uint32_t color = 0xFFFFFFFFu;  // 0xAABBGGRR
};
static_assert(sizeof(Vertex) == 40, "Vertex is ten packed 4-byte fields");

enum class TextureFormat : uint8_t {
    rgb5650 = 0,
    rgba5551 = 1,
    rgba4444 = 2,
    rgba8888 = 3,
    clut4 = 4,
    clut8 = 5,
    clut16 = 6,
    clut32 = 7,
    dxt1 = 8,
    dxt3 = 9,
    dxt5 = 10,
};

// The replay listing's name of a format value ("5650" … "DXT5"); "?" for 11-15.
std::string_view texture_format_name(uint8_t format);
// "points", "lines", "linestrip", "triangles", "tristrip", "trifan", "sprites"; "?" for 7.
std::string_view primitive_name(uint8_t primitive);

// One mipmap level beyond level 0.
struct TextureLevel {
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

struct TextureState {
    uint8_t enabled = 0;
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t format = 0;  // TextureFormat, stored unchecked (11-15 can arrive)
    uint8_t swizzled = 0;
    uint32_t clut_address = 0;
    uint32_t clut_format = 0;
    uint32_t clut_shift = 0;
    uint32_t clut_mask = 0;
    uint32_t clut_offset = 0;
    uint32_t clut_word = 0xC5000000u;
    uint32_t clut_loaded_bytes = 0;
    uint32_t clut_max_bytes = 0;
    uint32_t function = 0;  // 0 modulate, 1 decal, 2 blend, 3 replace, 4 add
    uint8_t use_alpha = 0;  // the texel's alpha takes part (RGBA); 0 keeps the fragment's alpha
    uint8_t color_doubling = 0;  // the function's colour is doubled (0xC9 bit 16)
    uint32_t env_color = 0;      // the texture environment colour (RGB) that blend mixes towards
    uint32_t min_filter = 0;
    uint32_t mag_filter = 0;
    uint32_t clamp_s = 0;
    uint32_t clamp_t = 0;
    float scale_u = 1.0f;
    float scale_v = 1.0f;
    float offset_u = 0.0f;
    float offset_v = 0.0f;
    uint32_t level_count = 1;
    TextureLevel levels[7] = {};
    uint32_t level_mode = 0;
    int32_t level_bias = 0;
    float lod_slope = 0.0f;
};

struct BlendState {
    uint8_t enabled = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t equation = 0;
    uint32_t fixed_a = 0;
    uint32_t fixed_b = 0;
};

struct DepthState {
    uint8_t test_enabled = 0;
    uint8_t write_enabled = 1;
    uint32_t function = 0;
    uint16_t min_z = 0;
    uint16_t max_z = 0xFFFF;
};

// The alpha test and the colour test.
struct TestState {
    uint8_t enabled = 0;
    uint32_t function = 0;
    uint32_t reference = 0;
    uint32_t mask = 0;
};

struct StencilState {
    uint8_t enabled = 0;
    uint32_t function = 0;
    uint32_t reference = 0;
    uint32_t mask = 0xFF;
    uint32_t fail = 0;
    uint32_t depth_fail = 0;
    uint32_t depth_pass = 0;
};

struct ViewportState {
    float scale_x = 0.0f, scale_y = 0.0f, scale_z = 0.0f;
    float center_x = 0.0f, center_y = 0.0f, center_z = 0.0f;
    uint32_t scissor_x1 = 0, scissor_y1 = 0;
    uint32_t scissor_x2 = 479, scissor_y2 = 271;
    float offset_x = 0.0f, offset_y = 0.0f;
};

struct LightState {
    uint8_t enabled = 0;
    uint32_t type = 0;
    uint32_t kind = 0;
    float position[3] = {};
    float direction[3] = {};
    float attenuation[3] = {1.0f, 0.0f, 0.0f};
    float spot_exponent = 0.0f;
    float spot_cutoff = 0.0f;
    uint32_t ambient = 0;
    uint32_t diffuse = 0;
    uint32_t specular = 0;
};

struct LightingState {
    uint32_t material_update = 0;
    uint32_t emissive = 0;
    uint32_t diffuse = 0;
    uint32_t specular = 0;
    float specular_power = 1.0f;
    uint32_t ambient_color = 0;
    uint32_t ambient_alpha = 0xFF;
    uint32_t light_mode = 0;
    uint8_t reverse_normals = 0;
    LightState lights[4] = {};
};

struct FogState {
    uint8_t enabled = 0;
    float end = 0.0f;
    float scale = 0.0f;
    uint32_t color = 0;
};

struct DitherState {
    uint8_t enabled = 0;
    uint32_t rows[4] = {};
};

struct DrawCall {
    uint8_t primitive = 0;
    std::vector<Vertex> vertices;
    std::vector<uint16_t> indices;
    uint8_t through = 0;
    TextureState texture;
    uint32_t target_address = 0;
    uint32_t target_stride = 512;
    uint32_t target_format = 0;
    uint32_t depth_address = 0;
    uint32_t depth_stride = 512;
    BlendState blend;
    DepthState depth;
    TestState alpha_test{0, 0, 0, 0xFF};
    ViewportState viewport;
    uint8_t cull_enabled = 0;
    uint8_t cull_clockwise = 0;
    uint8_t clear_mode = 0;
    uint32_t clear_flags = 0;
    uint32_t vertex_type = 0;
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;
    uint32_t vertex_count = 0;
    uint32_t material_color = 0xFFFFFFFFu;
    uint8_t lighting_enabled = 0;
    uint8_t vertex_has_color = 0;
    LightingState lighting;
    FogState fog;
    uint64_t lighting_generation = 1;
    uint64_t material_generation = 1;
    // Column-major 4x4.
    float world[16] = {};
    float view[16] = {};
    float projection[16] = {};
    float texture_matrix[16] = {};
    // Untouched guest vertex bytes for a backend that decodes on the GPU; valid only during submit.
    const uint8_t* raw_vertices = nullptr;
    uint32_t raw_vertex_count = 0;
    uint32_t raw_vertex_stride = 0;
    const float* bone_matrices = nullptr;  // 96 floats of the GE state, with raw_vertices
    StencilState stencil;
    uint32_t color_mask = 0;
    uint32_t alpha_mask = 0;
    uint32_t texture_map_mode = 0;
    uint32_t texture_map_source = 0;
    uint32_t shade_light_s = 0;
    uint32_t shade_light_t = 0;
    TestState color_test{0, 0, 0, 0xFFFFFF};
    DitherState dither;
    uint8_t clip_enabled = 0;
};

// One rectangular copy (command 0xEA). Positions, sizes and strides count pixels.
struct BlockTransfer {
    uint32_t source_address = 0;
    uint32_t source_stride = 0;
    uint32_t source_x = 0;
    uint32_t source_y = 0;
    uint32_t dest_address = 0;
    uint32_t dest_stride = 0;
    uint32_t dest_x = 0;
    uint32_t dest_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;
};

}  // namespace halvard::gpu
