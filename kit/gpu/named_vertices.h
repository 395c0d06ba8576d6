#pragma once
// Decoding only the vertices a draw's indices name. An indexed draw usually names most of the
// span between its lowest and highest index, and decoding that span whole is the cheap path;
// but a few indices far apart (0, 10000000, 5) would decode millions of vertices for three.
// Such a draw decodes the vertices it names, in runs of consecutive numbers, so its cost
// follows its index count.

#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// The most vertices one draw decodes: what 16-bit draw indices can name.
constexpr uint64_t kMaxDrawVertices = 65536;

// Vertex scratch grown past this many vertices by one outsized draw is given back after it.
constexpr uint64_t kKeptVertexCapacity = 32768;

// True when a span of `span` vertices is decoded whole for `count` indices: it is no larger
// than the cap and not much larger than the indices themselves.
constexpr bool decode_whole_span(uint64_t span, uint64_t count) {
    return span <= kMaxDrawVertices && span <= 2 * count + 64;
}

// Reusable storage of decode_named_vertices.
struct NamedVertexScratch {
    std::vector<uint32_t> sorted;
    std::vector<Vertex> run;
};

// Decodes the distinct vertex numbers of `numbers` (vertex n at vertex_address + n × stride)
// into `out`, replacing it, in ascending order, and rewrites every entry of `numbers` to its
// vertex's place in `out`. False, with `numbers` untouched, when a named vertex lies outside
// guest memory, the decoder fails, or more than kMaxDrawVertices distinct vertices are named.
bool decode_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t vertex_type,
                           uint32_t stride, std::vector<uint32_t>& numbers, const float* bones,
                           std::vector<Vertex>& out, NamedVertexScratch& scratch);

// Gives back a vector's storage when one draw grew it past kKeptVertexCapacity elements.
template <typename T>
void give_back_outsized(std::vector<T>& v) {
    if (v.capacity() > kKeptVertexCapacity)
        std::vector<T>().swap(v);
}

}  // namespace halvard::gpu
