#pragma once
// Vertex decoders specialised for one weight, normal and position format each. They give
// the general decoder's records byte for byte (SKELDA_CHECK_DECODE compares the two).

#include <cstdint>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu {

// What a specialised decoder reads of the vertex type at run time.
struct VertexDecodeParams {
    uint32_t texcoord_format = 0;  // vertex type bits 0-1
    uint32_t color_format = 0;     // bits 2-4
    uint32_t weight_count = 1;     // bits 14-16 plus one
    int32_t weight_offset = -1;
    int32_t texcoord_offset = -1;
    int32_t color_offset = -1;
    int32_t normal_offset = -1;
    int32_t position_offset = -1;
    uint32_t stride = 0;   // one morph copy: the vertex size
    uint8_t through = 0;   // bit 23
    uint8_t skinning = 0;  // weights, bone matrices given and not through mode
};

// `data` holds count * stride bytes inside one guest memory area; `out` holds `count`
// records already; `bones` is read only when skinning. Never called with morph targets,
// position format 0 or count 0.
using FastVertexDecoder = void (*)(const uint8_t* data, uint32_t count, const VertexDecodeParams& params,
                                   Vertex* out, const float* bones);

template <uint32_t WeightFormat, uint32_t NormalFormat, uint32_t PositionFormat>
void decode_fast(const uint8_t* data, uint32_t count, const VertexDecodeParams& params, Vertex* out,
                 const float* bones);

// [weight format][normal format][position format]; null where the position format is 0.
extern const FastVertexDecoder fast_vertex_decoders[4][4][4];

}  // namespace halvard::gpu
