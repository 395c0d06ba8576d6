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
#include "kit/gpu/vulkan/draw_state_translation.h"
#include "kit/gpu/vulkan/draw_submission.h"
#include "kit/gpu/vulkan/draw_textures.h"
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
    uint64_t texture_set = 0;  // 0: the white texture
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
};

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
    // The texture of a textured draw outside clear mode, found or made; may draw the open
    // batch and end the pass (a render target copied for sampling).
    virtual DrawTexture texture(const DrawCall&, bool /*detail*/) { return {}; }
};

class DrawPlanner {
public:
    SubmitSwitches switches;
    StateSwitches state_switches;
    FitContext fit_context;
    Size2 extent{480, 272};
    bool merge_alternate_on = true;
    bool direct_alternate_on = true;
    uint64_t frame = 0;  // frames presented, for the sprite trace's frame

    Arenas arenas;
    Batch batch;

    bool device_depth_clamp = false;
    bool texture_detail = false;  // the game's texture-detail option
    uint32_t uniform_alignment = 16;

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

private:
    const std::vector<std::pair<uint32_t, Size2>>* known_targets_ = nullptr;
    // The depth values of the last Environment block placed this frame.
    bool environment_valid_ = false;
    std::array<float, 4> environment_depth_{};
    std::array<uint32_t, 3> blocks_{};
    // The Object block placed last this frame.
    bool object_valid_ = false;
    std::array<float, 64> object_block_{};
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
