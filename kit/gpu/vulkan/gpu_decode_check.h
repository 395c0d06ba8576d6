#pragma once
// The check of GPU vertex decoding: the decoding program's output for the raw draws of a
// frame slot, read back from the check buffer, against the vertices the CPU decoded for them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/gpu/vulkan/draw_planner.h"

namespace halvard::gpu {

// Kept for the renderer's life.
struct DecodeCheckTotals {
    uint64_t draws = 0;
    uint64_t vertices = 0;
    uint64_t exact = 0;
    uint64_t within = 0;  // within rounding
    uint64_t differed = 0;
    double largest = 0.0;
    std::array<uint64_t, 12> unskinned{};  // inexact components
    std::array<uint64_t, 12> skinned{};
};

// Compares every used vertex of the capture with the twelve floats the GPU wrote at its place
// among `check` (vec4s, `check_vec4s` of them), adds to the totals and appends the lines to
// print: the first 20 differing vertices of the run, and the summary when frames_presented is
// a multiple of 300. The capture is emptied.
void compare_decoded(DecodeCapture& capture, const float* check, size_t check_vec4s, DecodeCheckTotals& totals,
                     uint64_t frames_presented, std::vector<std::string>& lines);

}  // namespace halvard::gpu
