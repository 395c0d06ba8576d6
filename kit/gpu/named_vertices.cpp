#include "kit/gpu/named_vertices.h"

#include <algorithm>
#include <string>

#include "kit/gpu/vertex_decoder.h"
#include "kit/hle/hle_helpers.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

bool decode_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t vertex_type,
                           uint32_t stride, std::vector<uint32_t>& numbers, const float* bones,
                           std::vector<Vertex>& out, NamedVertexScratch& scratch) {
    std::vector<uint32_t>& sorted = scratch.sorted;
    sorted.assign(numbers.begin(), numbers.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.size() > kMaxDrawVertices) {
        log_once("ge-draw-vertices", "[ge] a draw naming more than " + std::to_string(kMaxDrawVertices) +
                                         " vertices was dropped");
        return false;
    }
    // Every run of consecutive numbers must lie in guest memory before anything is decoded.
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1)
            ++j;
        const uint64_t first = uint64_t{vertex_address} + uint64_t{sorted[i]} * stride;
        if (first > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(first), uint64_t{j - i} * stride))
            return false;
        i = j;
    }
    out.clear();
    out.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1)
            ++j;
        const auto first = static_cast<uint32_t>(uint64_t{vertex_address} + uint64_t{sorted[i]} * stride);
        const auto run_length = static_cast<uint32_t>(j - i);
        if (decode_vertices(memory, first, vertex_type, run_length, scratch.run, bones) == 0 ||
            scratch.run.size() != run_length)
            return false;
        out.insert(out.end(), scratch.run.begin(), scratch.run.end());
        i = j;
    }
    for (uint32_t& number : numbers)
        number = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), number) - sorted.begin());
    give_back_outsized(scratch.run);
    return true;
}

}  // namespace halvard::gpu
