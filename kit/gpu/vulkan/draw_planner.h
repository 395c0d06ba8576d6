#pragma once
// One GE draw taken through the CPU side of submission: its vertex path, clamps and fit,
// its translated state, its place in the frame's arenas and whether it joins the open batch.
// The planner writes into a sink: the renderer's sink copies into its buffers and records
// commands, a test's sink records what it was given.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/vulkan/draw_blocks.h"
#include "kit/gpu/vulkan/draw_state_translation.h"
#include "kit/gpu/vulkan/draw_traces.h"
#include "kit/gpu/vulkan/stencil_alpha.h"
#include "kit/gpu/vulkan/draw_submission.h"
#include "kit/gpu/vulkan/pipeline_key.h"

namespace halvard::gpu {

// Everything one draw binds, as the planner decides it.
struct PlannedState {
    PipelineKey key;
    Push push;
    Viewport viewport;
    Scissor scissor;
    std::array<float, 4> blend{};
    uint32_t target_address = 0;
    uint32_t target_stride = 512;
    Size2 target;
    uint32_t texture_flags = 0;
    uint64_t texture_set = 0;  // the sink's set; 0 binds the white texture
    std::array<uint32_t, 3> block_offsets{};  // Environment, Object, Raw
};
bool same_planned_state(const PlannedState& a, const PlannedState& b);

struct PlannedDraw {
    PlannedState state;
    bool indexed = false;
    uint32_t element_count = 0;   // indices, or vertices of a non-indexed draw
    uint32_t vertex_count = 0;
    uint64_t vertex_offset = 0;   // in the vertex arena
    uint64_t index_offset = 0;
    bool index_in_index_arena = false;
    bool merged = false;          // joined the open batch (its indices rebased)
    bool starts_batch = false;    // the open batch was flushed and a new one begun
    uint32_t clear_bits = 0;      // of the pass the draw would open
    OrthographicFit fit;
    bool raw = false;             // raw GE vertices for the decoding program
    uint32_t first_instance = 0;  // a raw draw's data offset: the program finds its bytes by it
    bool reads_target = false;    // the program blends over the target: a self-barrier comes first
    bool alpha_follows = true;    // the alpha written is what the GE stencil would leave
    bool reads_destination_alpha = false;  // the blend reads the destination alpha
    // Drawn first over the same vertices: the scratch bits of a stencil the draw steps
    // (stencil_prelude_key); such a draw never merges.
    bool stencil_prelude = false;
    PipelineKey prelude_key;
};

// The GPU-decoded vertices of a frame slot that are compared with the CPU's decoding.
struct DecodeCheckDraw {
    uint32_t first_vec4 = 0;    // of the draw's output in the check buffer
    uint32_t first_vertex = 0;  // index of its first captured vertex
    uint32_t vertex_count = 0;
    uint32_t vertex_type = 0;
};
struct DecodeCapture {
    std::vector<DecodeCheckDraw> draws;
    std::vector<GpuVertex> vertices;
    std::vector<uint8_t> used;  // one flag per captured vertex: a draw used it
    uint32_t count = 0;
    void clear() {
        draws.clear();
        vertices.clear();
        used.clear();
        count = 0;
    }
};
inline constexpr uint32_t kCheckSlotVec4 = 0x60000;   // each frame slot's region of the check buffer
inline constexpr uint32_t kCheckedVertices = 65536;   // vertices a slot compares

class DrawSink {
public:
    virtual ~DrawSink() = default;
    // Bytes into the vertex arena, or 16-bit indices into the index or the vertex arena.
    virtual void write_vertices(uint64_t offset, const void* data, size_t bytes) = 0;
    virtual void write_indices(bool index_arena, uint64_t offset, const uint16_t* data, size_t count) = 0;
    // The open batch is to be drawn before the next draw binds its own state.
    virtual void flush_batch(const Batch& batch) = 0;
    virtual void draw(const PlannedDraw& draw) = 0;
    virtual void out_of_space(const char* what) = 0;
    // A diagnostic line of the trace and check switches, without its line feed.
    virtual void trace(const std::string&) {}
    // The texture of a textured draw outside clear mode, found or made, and what its set holds;
    // detail_wanted: texture detail may apply. May draw the open batch and end the pass (a
    // render target copied for sampling).
    virtual TextureChoice texture(const DrawCall&, bool /*detail_wanted*/) { return {}; }
};

class DrawPlanner {
public:
    SubmitSwitches switches;
    StateSwitches state_switches;
    FitContext fit_context;
    Size2 extent{480, 272};
    bool merge_alternate_on = true;
    bool direct_alternate_on = true;
    bool alpha_alternate_on = true;   // the alternate path "alpha": off carries the alpha test always
    uint64_t frame = 0;  // frames presented, for the sprite trace's frame

    Arenas arenas;
    Batch batch;

    bool device_depth_clamp = false;
    bool stencil_buffer = false;
    bool dual_source = false;
    bool texture_detail = true;  // the game's texture-detail option
    uint32_t uniform_alignment = 16;
    uint64_t arena_base = 0;  // the start of the frame's vertex-arena slot, for the space trace

    // With the decoding check on, raw draws write their decoded vertices for comparison.
    bool check_gpu_decode = false;
    DecodeCapture* capture = nullptr;
    uint32_t capture_slot = 0;

    // Frame start: the arena regions of the frame's slot, no open batch, and the blocks in
    // force until a draw places its own.
    void begin_frame(const Arenas& regions, std::array<uint32_t, 3> blocks = {});
    // The size of a target the renderer already has at that address, or null.
    void set_known_targets(const std::vector<std::pair<uint32_t, Size2>>* targets) { known_targets_ = targets; }

    // False when the draw is not drawn (nothing to draw, a primitive that is not drawn, a full arena).
    bool plan(const DrawCall& call, DrawSink& sink);

    // Draws made since the start; flushed batches are the sink's.
    uint64_t draws_planned() const { return draws_planned_; }
    // The last draw's expanded vertices (empty for a draw over its own vertices).
    const std::vector<GpuVertex>& expanded() const { return expanded_; }
    // SKELDA_CHECK_DIRECT_VERTICES: direct draws compared with their expansion, and those that differed.
    uint64_t direct_checks = 0;
    uint64_t direct_differences = 0;
    // SKELDA_TRACE_3D: this frame's statistics, which the present prints and resets.
    Stats3d stats3d;

private:
    bool place_block(const void* data, uint32_t bytes, uint32_t& offset, DrawSink& sink);
    bool place_blocks(const DrawCall& call, bool lit, bool fogged, bool raw, bool material, bool clamps_depth,
                      uint32_t mapping, const TextureChoice& texture, DrawSink& sink);
    void capture_for_check(const DrawCall& call, bool material, RawBlock& block);
    void trace_vertex_space(const DrawCall& call, uint64_t bytes, uint32_t vertices, size_t indices, DrawSink& sink);

    const std::vector<std::pair<uint32_t, Size2>>* known_targets_ = nullptr;
    // The blocks of this frame: the lighting generation of the last Environment block (0 none)
    // and its depth values, and copies of the last Object and Raw blocks.
    uint64_t light_generation_bound_ = 0;
    std::array<float, 4> environment_depth_{};
    MaterialColours material_;
    ObjectBlock object_block_;
    bool object_block_valid_ = false;
    RawBlock raw_block_;
    size_t raw_block_size_ = 0;
    bool raw_block_valid_ = false;
    bool detail_reported_ = false;
    bool clip_reported_ = false;
    uint32_t vertex_space_lines_ = 0;
    std::array<uint32_t, 3> blocks_{};
    PlannedState bound_;
    bool bound_valid_ = false;
    uint64_t draws_planned_ = 0;
    std::vector<GpuVertex> expanded_;
    std::vector<uint16_t> indices_;
    std::vector<Vertex> compact_;
    std::vector<uint16_t> remap_;
    std::vector<GpuVertex> staging_;
};

}  // namespace halvard::gpu
