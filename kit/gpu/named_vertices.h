#pragma once
// Decoding only the vertices a draw's indices name. The rule: an indexed draw whose span (its
// highest index less its lowest, plus one) is at most kMaxDrawVertices and at most twice its
// index count plus 64 decodes that span whole; any other gathers the bytes of the distinct
// vertices its indices name, in ascending order, numbers each index by its vertex's place
// among them, and decodes the gathered bytes in one call (or hands them to the GPU decoding
// program as a whole span's would be). No sort and no search per index: a span within
// kMaxDrawVertices is marked a bit a vertex, with a table of places; a wider one (32-bit
// indices only) is marked so window by window of kMaxDrawVertices when it has no more words of
// marks than indices, and is otherwise radix sorted; so its cost and memory follow its indices
// and never its span (three indices over 10 M vertices take a microsecond).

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
// than the cap and at most about twice the indices. There decoding the span and gathering the
// vertices named cost about the same (bench_indexed_draws), so no draw is far dearer than its
// neighbour across the line.
constexpr bool decode_whole_span(uint64_t span, uint64_t count) {
    return span <= kMaxDrawVertices && span <= 2 * count + 64;
}

// Gathered vertex bytes grown past this by one outsized draw are given back after it.
constexpr uint64_t kKeptVertexBytes = uint64_t{1} << 20;

// Reusable storage of gather_named_vertices.
struct NamedVertexScratch {
    std::vector<uint64_t> marks;   // a span within kMaxDrawVertices: one bit a vertex
    std::vector<uint16_t> places;  // a marked vertex's place among those named
    std::vector<uint32_t> window_starts, window_next, order;  // a wider span's indices by window
    std::vector<uint16_t> window_offsets;
    std::vector<uint64_t> keys;    // a span of many windows: (number - lo) << 32 | index place, sorted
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
