#pragma once
// Turns GE vertex data in guest memory into Vertex records, by the layout of the vertex type.

#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// Layout of one vertex (one morph copy). Offsets are -1 for an absent component.
struct VertexFormat {
    uint32_t size = 0;
    int32_t weight_offset = -1;
    int32_t texcoord_offset = -1;
    int32_t color_offset = -1;
    int32_t normal_offset = -1;
    int32_t position_offset = -1;
};

VertexFormat vertex_format(uint32_t vertex_type);

// Decodes `count` vertices from `address` into `out` (replacing it) and returns the stride
// (size times morph count); 0, with `out` untouched, for a type without components. With
// count 0 it only answers the stride. `bones` (96 floats) may be null: no skinning.
uint32_t decode_vertices(const corvane::GuestMemory& memory, uint32_t address, uint32_t vertex_type,
                         uint32_t count, std::vector<Vertex>& out, const float* bones);

// The same from `count` × stride bytes in host memory (vertices gathered out of guest memory).
uint32_t decode_vertex_bytes(const uint8_t* bytes, uint32_t vertex_type, uint32_t count, std::vector<Vertex>& out,
                             const float* bones);

}  // namespace halvard::gpu
