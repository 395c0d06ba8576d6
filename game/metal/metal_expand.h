#pragma once
// A GE draw's vertices turned into one flat list of shader vertices and one Metal primitive
// type, so every draw is a single non-indexed draw: fans and strips become triangle lists,
// sprites become two triangles each (transformed ones projected here, on the CPU).

#include <cstdint>
#include <vector>

#include "game/metal/metal_records.h"
#include "kit/gpu/draw_call.h"
#include "kit/gpu/matrices.h"

namespace skelda::gpu::metal_backend {

// Metal's primitive type numbers, as the layer's draw takes them.
enum class PrimitiveType : uint32_t { point = 0, line = 1, line_strip = 2, triangle = 3 };

// The working storage is kept from draw to draw, so nothing is allocated once it has grown.
struct PrimitiveExpansion {
    std::vector<GpuVertex> vertices;
    std::vector<GpuVertex> sprite_sources;
    uint64_t corner_count = 0;  // non-zero only for a transformed-sprite draw

    // `transform` is projection x view x world. False when there is nothing to draw.
    bool expand(const halvard::gpu::DrawCall& call, const halvard::gpu::Matrix4& transform, PrimitiveType& type,
                uint64_t& count);
};

// The shader vertex of one GE vertex: the material colour stands in for an unlit draw without
// vertex colours.
GpuVertex output_vertex(const halvard::gpu::DrawCall& call, const halvard::gpu::Vertex& v);

}  // namespace skelda::gpu::metal_backend
