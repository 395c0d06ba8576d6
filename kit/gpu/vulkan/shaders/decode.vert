#version 450
// Vertex program that decodes raw GE vertex data from the vertex buffer itself (with
// skinning), then transforms it like the CPU-decoded path. Built twice: with CHECK_OUT it
// also writes every decoded vertex into check_out for comparison with the CPU's decoding.
#extension GL_GOOGLE_include_directive : require
#include "interface.glsl"
#include "transform.glsl"

layout(std430, set = 1, binding = 2) readonly buffer Raw {
    uvec4 format;
    uvec4 extra;
    vec4 bones[32];
} raw;

layout(std430, set = 1, binding = 3) readonly buffer RawBytes { uint raw_words[]; };
#ifdef CHECK_OUT
layout(std430, set = 1, binding = 4) buffer CheckOut { vec4 check_out[]; };
#endif

uint read_u8(uint address) { return (raw_words[address >> 2] >> ((address & 3u) * 8u)) & 0xFFu; }
uint read_u16(uint address) { return read_u8(address) | (read_u8(address + 1u) << 8); }
uint read_u32(uint address) { return read_u16(address) | (read_u16(address + 2u) << 16); }

float read_unsigned(uint address, uint size) {
    if (size == 1u) return float(read_u8(address)) / 128.0;
    if (size == 2u) return float(read_u16(address)) / 32768.0;
    return uintBitsToFloat(read_u32(address));
}
float read_signed(uint address, uint size) {
    if (size == 1u) return float(int(read_u8(address) << 24) >> 24) / 128.0;
    if (size == 2u) return float(int(read_u16(address) << 16) >> 16) / 32768.0;
    return uintBitsToFloat(read_u32(address));
}
uint component_size(uint type) { return type == 3u ? 4u : type; }

void main() {
    uint vertex_type = raw.format.y;
    uint base = uint(gl_InstanceIndex) + uint(gl_VertexIndex) * raw.format.x;
    uint tc_type = vertex_type & 3u;
    uint color_type = (vertex_type >> 2) & 7u;
    uint normal_type = (vertex_type >> 5) & 3u;
    uint position_type = (vertex_type >> 7) & 3u;
    uint weight_type = (vertex_type >> 9) & 3u;
    uint weight_count = ((vertex_type >> 14) & 7u) + 1u;
    uint weight_offset = raw.format.z & 0xFFu;
    uint tc_offset = (raw.format.z >> 8) & 0xFFu;
    uint color_offset = (raw.format.z >> 16) & 0xFFu;
    uint normal_offset = raw.format.z >> 24;
    uint position_offset = raw.format.w;

    vec2 uv = vec2(0.0);
    if (tc_type != 0u) {
        uint size = component_size(tc_type);
        uv = vec2(read_unsigned(base + tc_offset, size), read_unsigned(base + tc_offset + size, size));
    }

    uint rgba = raw.extra.x;
    uint c_at = base + color_offset;
    if (color_type == 4u) {
        uint v = read_u16(c_at);
        rgba = ((v & 31u) * 255u / 31u) | ((((v >> 5) & 63u) * 255u / 63u) << 8) | ((((v >> 11) & 31u) * 255u / 31u) << 16) |
               (255u << 24);
    } else if (color_type == 5u) {
        uint v = read_u16(c_at);
        rgba = ((v & 31u) * 255u / 31u) | ((((v >> 5) & 31u) * 255u / 31u) << 8) | ((((v >> 10) & 31u) * 255u / 31u) << 16) |
               (((v >> 15) * 255u) << 24);
    } else if (color_type == 6u) {
        uint v = read_u16(c_at);
        rgba = ((v & 15u) * 17u) | (((v >> 4) & 15u) * 17u << 8) | (((v >> 8) & 15u) * 17u << 16) | (((v >> 12) & 15u) * 17u << 24);
    } else if (color_type == 7u) {
        rgba = read_u32(c_at);
    }
    vec4 color = unpackUnorm4x8(rgba);

    vec3 normal = vec3(0.0);
    if (normal_type != 0u) {
        uint size = component_size(normal_type);
        uint at = base + normal_offset;
        normal = vec3(read_signed(at, size), read_signed(at + size, size), read_signed(at + 2u * size, size));
    }

    uint psize = component_size(position_type);
    uint p_at = base + position_offset;
    vec3 position = vec3(read_signed(p_at, psize), read_signed(p_at + psize, psize), read_signed(p_at + 2u * psize, psize));

    if (weight_type != 0u) {
        uint size = component_size(weight_type);
        vec3 skinned_position = vec3(0.0);
        vec3 skinned_normal = vec3(0.0);
        uint count = min(weight_count, 8u);
        for (uint i = 0u; i < count; ++i) {
            float w = read_unsigned(base + weight_offset + i * size, size);
            if (w == 0.0) continue;
            vec4 bx = raw.bones[i * 4u];
            vec4 by = raw.bones[i * 4u + 1u];
            vec4 bz = raw.bones[i * 4u + 2u];
            vec4 bt = raw.bones[i * 4u + 3u];
            skinned_position += (bx.xyz * position.x + by.xyz * position.y + bz.xyz * position.z + bt.xyz) * w;
            skinned_normal += (bx.xyz * normal.x + by.xyz * normal.y + bz.xyz * normal.z) * w;
        }
        position = skinned_position;
        normal = skinned_normal;
    }

#ifdef CHECK_OUT
    uint out_at = raw.extra.y + 3u * uint(gl_VertexIndex);
    check_out[out_at] = vec4(position, uv.x);
    check_out[out_at + 1u] = vec4(normal, uv.y);
    check_out[out_at + 2u] = color;
#endif

    transform_vertex(vec4(position, 1.0), uv, color, normal);
}
