#version 450
// Vertex program for vertices the CPU decoded (GpuVertex records, 40 bytes).
#extension GL_GOOGLE_include_directive : require
#include "interface.glsl"
#include "transform.glsl"

layout(location = 0) in vec4 in_position;
layout(location = 1) in vec2 in_texcoord;
layout(location = 2) in vec4 in_color;
layout(location = 3) in vec3 in_normal;

void main() { transform_vertex(in_position, in_texcoord, in_color, in_normal); }
