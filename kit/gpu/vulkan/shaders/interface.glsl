// Interface shared by the draw programs: blocks, bindings and push constants that the
// draw code fills. Sizes are fixed (Environment 512, Object 256, Raw 544, Push 128 bytes).

layout(std430, set = 1, binding = 0) readonly buffer Environment {
    vec4 ambient;
    vec4 fog;
    vec4 fog_color;
    vec4 light_position[4];
    vec4 light_direction[4];
    vec4 light_attenuation[4];
    vec4 light_spot[4];
    vec4 light_ambient[4];
    vec4 light_diffuse[4];
    vec4 light_specular[4];
    vec4 depth;
} lighting;

layout(std430, set = 1, binding = 1) readonly buffer Object {
    mat4 world;
    vec4 flags;
    vec4 emissive;
    vec4 material_ambient;
    vec4 material_diffuse;
    vec4 material_specular;
    vec4 texture_map;
    mat4 texture_matrix;
    vec4 viewer;
    vec4 uv_remap;
} object;

// Packed words (enables, texture flags, function, alpha test, environment colour) are
// integers: a float holds them exactly, but not their rounding (x + 0.5 of an odd x at or
// above 2^23 lands on x + 1).
layout(push_constant, std430) uniform Push {
    mat4 transform;
    vec3 viewport;
    uint enables;
    uvec4 texture_params;
    vec4 uv_transform;
    vec4 view_z;
} push;

const uint kEnableFog = 1u;
const uint kEnableLighting = 2u;
const uint kEnableConstantAlpha = 4u;

uint enables() { return push.enables; }
uint texture_flags() { return push.texture_params.x; }
