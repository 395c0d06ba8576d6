#pragma once
// The draw traces of SKELDA_TRACE_SPRITES and SKELDA_TRACE_3D, and the per-frame 3D statistics
// that the frame's present prints. Pure formatting over the draw record and its expanded vertices.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/vulkan/draw_submission.h"

namespace halvard::gpu {

// "[sprite] ..." lines of one draw (none for a transformed sprite draw), without line feeds.
std::vector<std::string> sprite_trace_lines(const DrawCall& call);

// "[3d] clear#<n> ..." of a clear-mode draw, n counting from 1.
std::string clear_3d_line(uint32_t n, const DrawCall& call, std::span<const GpuVertex> expanded);
// "[3d] draw#<n> ..." of a transformed draw and its viewport, matrix and vertex lines, joined by line feeds.
std::string draw_3d_lines(uint32_t n, const DrawCall& call, std::span<const GpuVertex> expanded);

// The 3D statistics of one frame.
struct Stats3d {
    uint32_t transformed_vertices = 0;
    uint32_t onscreen_vertices = 0;
    uint32_t behind_vertices = 0;
    std::array<float, 3> ndc_min{1e30f, 1e30f, 1e30f};
    std::array<float, 3> ndc_max{-1e30f, -1e30f, -1e30f};
    std::map<uint32_t, uint32_t> transformed_targets;

    // A transformed draw: its target, and each expanded vertex projected by projection x view x world.
    void count(const DrawCall& call, std::span<const GpuVertex> expanded);
    void reset() { *this = Stats3d{}; }
};

// The present's "[3d] frame ..." line (two lines, the last with its line feed).
std::string frame_3d_line(uint64_t frame, uint64_t through_draws, uint64_t transformed_draws, uint32_t address,
                          const Stats3d& stats);

}  // namespace halvard::gpu
