#pragma once
// The CPU side of drawing one GE draw with Vulkan: how its vertices reach the GPU (its own
// vertices under a generated index list, a compacted copy, or an expanded triangle list),
// the through-mode texture clamp, the orthographic fit, the clear bits of a new pass and the
// placement of vertices and indices in the frame's arenas with the merge into the open batch.
// Everything here is plain data, so it is tested and fuzzed without a GPU.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu {

// The 40-byte vertex the draw programs read.
struct GpuVertex {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    float u = 0.0f, v = 0.0f;
    uint32_t color = 0xFFFFFFFFu;  // 0xAABBGGRR
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
};
static_assert(sizeof(GpuVertex) == 40, "the draw programs read 40-byte vertices");

// The open texture-coordinate clamp rectangle of through-mode vertices.
inline constexpr float open_clamp_low = -1e30f;
inline constexpr float open_clamp_high = 1e30f;

// The renderer switches of draw submission, read once from the environment.
struct SubmitSwitches {
    bool no_direct = false;        // SKELDA_NO_DIRECT_VERTICES
    bool check_direct = false;     // SKELDA_CHECK_DIRECT_VERTICES
    bool no_compact = false;       // SKELDA_NO_COMPACT_VERTICES
    bool no_sprite_clamp = false;  // SKELDA_NO_SPRITE_CLAMP
    bool no_orthographic_fit = false;
    bool no_merge = false;         // SKELDA_NO_DRAW_MERGE
    bool no_tight_merge = false;
    bool no_clear_load = false;
    bool no_material_color = false;
    bool no_lighting = false;
    bool trace_ge = false;
    bool trace_3d = false;
    bool trace_vertex_space = false;
    bool trace_sprites = false;    // SKELDA_TRACE_SPRITES names a frame
    uint64_t trace_sprites_frame = 0;

    static const SubmitSwitches& from_environment();
};

// The draw uses the draw's material ambient colour in place of its vertex colours.
bool uses_material_color(const DrawCall& call, const SubmitSwitches& switches);
GpuVertex gpu_vertex(const Vertex& v, bool material, uint32_t material_color);

// A triangle list over the draw's own vertices (elements clamped to the last vertex);
// false for points, lines and line strips.
bool direct_triangle_indices(uint8_t primitive, uint32_t element_count, std::span<const uint16_t> indices,
                             uint32_t vertex_count, std::vector<uint16_t>& out);
// The draw as a triangle list appended to out (sprites become two triangles each); false
// for points, lines and line strips.
bool expand_primitive(const DrawCall& call, bool material, std::vector<GpuVertex>& out);
// Clamp rectangles for the textured through-mode quads among the expanded vertices.
void clamp_sprites(const DrawCall& call, std::span<GpuVertex> vertices);
// Keeps only the vertices the indices use, renumbering the indices.
void compact_vertices(std::span<const Vertex> vertices, std::vector<uint16_t>& indices,
                      std::vector<Vertex>& compact, std::vector<uint16_t>& remap);
// Whether a direct draw with this many vertices and indices is compacted.
inline bool worth_compacting(size_t vertex_count, size_t index_count) {
    return vertex_count > 2 * index_count + 32;
}

// SKELDA_TRACE_GE's line of a draw over its expanded vertices, without the line feed.
std::string ge_trace_line(const DrawCall& call, std::span<const GpuVertex> expanded);

// The clear bits of the pass a draw opens: bit 0 colour and alpha, bit 1 depth.
uint32_t clear_load_bits(const DrawCall& call, const SubmitSwitches& switches, bool alternate_on = true);

// The scale of an orthographic draw fitted to the game picture's aspect.
struct OrthographicFit {
    bool fitted = false;
    float x = 1.0f;
    float y = 1.0f;
};
struct FitContext {
    bool fill_aspect = false;  // the aspect setting is fill
    uint32_t display_address = 0;
    uint32_t previous_display_address = 0;
    uint32_t target_width = 480;
    uint32_t target_height = 272;
    bool samples_target = false;
};
// Through-mode draws that are fitted move their expanded vertices and keep the scale (1, 1).
OrthographicFit orthographic_fit(const DrawCall& call, const FitContext& context, bool lit, bool raw,
                                 const SubmitSwitches& switches, std::span<GpuVertex> expanded,
                                 std::span<const Vertex> source, std::span<const uint16_t> indices);

// The frame's arena regions and the open batch of merged indexed draws.
struct Arenas {
    uint64_t vertex_offset = 0;
    uint64_t vertex_limit = 0;
    uint64_t index_offset = 0;
    uint64_t index_limit = 0;
};
// The part of the target a draw can touch, in normalised device coordinates (x0, y0, x1, y1).
struct ScreenBox {
    float x0 = -1, y0 = -1, x1 = 1, y1 = 1;
};
inline constexpr ScreenBox kWholeScreen{-1e30f, -1e30f, 1e30f, 1e30f};
// The box of a transformed draw's indexed vertices through a clip transform (column-major);
// the whole screen when a vertex lies on or behind the eye plane.
ScreenBox clip_box(const float* transform, std::span<const Vertex> vertices, std::span<const uint16_t> indices);
// Whether two boxes share any area (boxes that only touch do not: no pixel centre is in both).
inline bool boxes_overlap(const ScreenBox& a, const ScreenBox& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}
inline ScreenBox box_union(const ScreenBox& a, const ScreenBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

struct Batch {
    bool open = false;
    uint64_t vertex_base = 0;
    uint64_t vertex_end = 0;
    uint64_t index_start = 0;
    uint32_t index_count = 0;
    uint32_t draws = 0;
    bool raw = false;
    uint32_t stride = 0;
    // A 16-bit target's batch whose draws read the target (the barrier came before it), and
    // the box its draws cover: a draw that reads, or joins such a batch, must stay outside it.
    bool reads_target = false;
    ScreenBox box;
};

// Where one indexed draw's data and indices go, and whether they join the open batch.
struct IndexedPlacement {
    bool fits = false;
    const char* full = nullptr;  // "vertex" or "index" when it does not fit
    uint64_t data_offset = 0;
    uint64_t data_end = 0;
    uint64_t index_offset = 0;   // in the index arena when merged, else in the vertex arena
    bool tight = false;          // the data follows the batch's data directly
};
IndexedPlacement place_indexed(const Arenas& arenas, const Batch& batch, bool merging, bool raw,
                               uint32_t raw_stride, bool check_gpu_decode, uint64_t data_bytes,
                               uint64_t index_bytes, const SubmitSwitches& switches);
// Whether a non-indexed draw of these bytes fits at the arena's next free byte.
inline bool fits_expanded(const Arenas& arenas, uint64_t bytes) {
    return arenas.vertex_offset <= arenas.vertex_limit && bytes <= arenas.vertex_limit - arenas.vertex_offset;
}
// The first vertex of a draw within the open batch when it can join it (nothing when a new
// batch must start): the batch holds at most 65536 vertices.
bool joins_batch(const Batch& batch, uint64_t data_offset, bool raw, uint32_t raw_stride, uint32_t vertex_count,
                 uint32_t& base);

// Counts every full arena process-wide and prints on the 1st, 601st, 1201st ... time.
class OutOfSpace {
public:
    // The message when this call prints, else empty.
    std::string report(const char* what);
    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
};
OutOfSpace& out_of_space();

}  // namespace halvard::gpu
