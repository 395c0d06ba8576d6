#pragma once
// Decoding only the vertices a draw's indices name. An indexed draw usually names most of the
// span between its lowest and highest index, and decoding that span whole is the cheap path;
// a draw whose indices name a small part of their span (a piece of a shared vertex buffer, or
// a few indices far apart such as 0, 10000000, 5) gathers the bytes of the vertices it names,
// run by run of consecutive numbers, in ascending order, and decodes or hands over those. Its
// cost follows its index count and the vertices it names, never the span: a span of at most
// kMaxDrawVertices is numbered through a bit a vertex, a wider one (32-bit indices only) by a
// radix sort of the indices.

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
// than the cap and at most about as large as the indices themselves. Past that, gathering the
// named vertices costs less than decoding the span (measured by bench_indexed_draws).
constexpr bool decode_whole_span(uint64_t span, uint64_t count) {
    return span <= kMaxDrawVertices && span <= 2 * count + 64;
}

// Gathered vertex bytes grown past this by one outsized draw are given back after it.
constexpr uint64_t kKeptVertexBytes = uint64_t{1} << 20;

// Reusable storage of gather_named_vertices.
struct NamedVertexScratch {
    std::vector<uint64_t> marks;   // a span within kMaxDrawVertices: one bit a vertex
    std::vector<uint16_t> places;  // a marked vertex's place among those named
    std::vector<uint64_t> keys;    // a wider span: (number - lo) << 32 | index place, sorted
    std::vector<uint64_t> sorted;  // the radix sort's other half
    std::vector<uint8_t> bytes;    // the named vertices' guest bytes, ascending
};

// Gathers into scratch.bytes the bytes (`stride` each) of the distinct vertices that
// `numbers` name, vertex n at vertex_address + n × stride, in ascending order, and writes each
// number's place among them to `places` (which may be `numbers` itself). `lo` is the lowest
// number and `span` the highest less `lo` plus one; 16-bit numbers are taken modulo 65536 from
// `lo`, so they serve for a span of at most kMaxDrawVertices. Answers how many vertices were
// gathered: 0, with `places` unspecified, when a named vertex lies outside guest memory or
// more than kMaxDrawVertices distinct vertices are named.
template <typename Number, typename Place>
uint32_t gather_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride,
                               uint32_t lo, uint64_t span, const Number* numbers, Place* places, uint32_t count,
                               NamedVertexScratch& scratch);

// Gathers as above and decodes the gathered vertices into `out`, replacing it; every entry of
// `numbers` becomes its vertex's place in `out`. False when the gathering or the decoder fails.
bool decode_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t vertex_type,
                           uint32_t stride, std::vector<uint32_t>& numbers, const float* bones,
                           std::vector<Vertex>& out, NamedVertexScratch& scratch);

// Gives back a vector's storage when one draw grew it past `kept` elements.
template <typename T>
void give_back_outsized(std::vector<T>& v, uint64_t kept = kKeptVertexCapacity) {
    if (v.capacity() > kept)
        std::vector<T>().swap(v);
}

// Gives back what one outsized draw grew in the scratch; its bytes must be used by then.
void give_back_named_scratch(NamedVertexScratch& scratch);

}  // namespace halvard::gpu
