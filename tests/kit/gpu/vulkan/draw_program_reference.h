#pragma once
// A CPU transcription of what the draw programs compute (lighting, texture-coordinate
// generation, fog, the tests, the GE blend and 16-bit quantisation), for checking the
// programs' output read back from the GPU. The blocks mirror the programs' uniform layout.

#include <array>
#include <cstdint>

namespace vulkan_test {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

struct Environment {  // 512 bytes, std140
    Vec4 ambient;
    Vec4 fog;
    Vec4 fog_color;
    Vec4 light_position[4];
    Vec4 light_direction[4];
    Vec4 light_attenuation[4];
    Vec4 light_spot[4];
    Vec4 light_ambient[4];
    Vec4 light_diffuse[4];
    Vec4 light_specular[4];
    Vec4 depth;
};
static_assert(sizeof(Environment) == 512);

struct Object {  // 256 bytes, std140
    float world[16];  // column-major
    Vec4 flags;
    Vec4 emissive;
    Vec4 material_ambient;
    Vec4 material_diffuse;
    Vec4 material_specular;
    Vec4 texture_map;
    float texture_matrix[16];
    Vec4 viewer;
    Vec4 uv_remap;
};
static_assert(sizeof(Object) == 256);

struct Lit {
    Vec4 color;
    Vec3 specular;
};
// The vertex program's lighting for a vertex at `position` with `normal` and no vertex colour.
Lit light_vertex(const Environment& env, const Object& obj, Vec3 position, Vec3 normal);
// Environment-map coordinates (u, v).
std::array<float, 2> environment_map(const Environment& env, const Object& obj, Vec3 position, Vec3 normal);
// Texture-matrix mapping of a source vector: (s, t, q).
Vec3 texture_matrix_map(const Object& obj, Vec3 source);

// The fragment program's GE blend on rgb with the factor and equation codes.
Vec3 ge_blend(Vec4 source, Vec4 destination, uint32_t source_code, uint32_t destination_code, uint32_t equation,
              uint32_t fix_source, uint32_t fix_destination);
// Quantisation to a 16-bit format (1 565, 2 5551, 3 4444) with the optional dither matrix at
// pixel (x, y), giving bytes.
std::array<uint8_t, 3> quantise16(Vec3 rgb, uint32_t sixteen, bool dither, uint32_t rows01, uint32_t rows23,
                                  uint32_t x, uint32_t y);
// Bytes of a colour in 0..1, rounded.
std::array<uint8_t, 3> bytes_of(Vec3 rgb);

}  // namespace vulkan_test
