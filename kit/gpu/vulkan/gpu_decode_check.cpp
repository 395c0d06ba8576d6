/*
 * Measures how far vertices decoded on the GPU stray from the CPU's. For each captured draw,
 * compare_decoded lays the CPU vertex out as the GPU's twelve floats, compares them lane by lane
 * and sorts the vertex into exact, within rounding or differed. The totals carry over from call to
 * call, while the capture is emptied each time.
 */
#include "kit/gpu/vulkan/gpu_decode_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace halvard::gpu {
namespace {

// The lane order is that of the GPU's three vec4s: position and u, normal and v, then colour.
// Colour bytes are scaled to 0..1, so 255 becomes 1.
std::array<float, 12> expected_values(const GpuVertex& v) {
    uint8_t rgba[4];
    std::memcpy(rgba, &v.color, 4);
    return {v.x,  v.y,  v.z,  v.u,  v.nx, v.ny, v.nz, v.v, rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f,
            rgba[3] / 255.0f};
}

// The scale an error is measured against: the position's or the normal's largest component,
// else the component itself; at least 1.
double error_scale(const std::array<float, 12>& e, int j) {
    // With position (1000, 0.5, 0), an error of 0.0005 in y counts as 5e-7, so a small component
    // is not judged more strictly than its large neighbours. Lanes 3 and 7, u and v, are measured
    // on their own.
    double m = 0.0;
    if (j <= 2) m = std::max({std::fabs(double(e[0])), std::fabs(double(e[1])), std::fabs(double(e[2]))});
    else if (j >= 4 && j <= 6) m = std::max({std::fabs(double(e[4])), std::fabs(double(e[5])), std::fabs(double(e[6]))});
    else m = std::fabs(double(e[j]));
    return std::max(m, 1.0);
}

}  // namespace

void compare_decoded(DecodeCapture& capture, const float* check, size_t check_vec4s, DecodeCheckTotals& totals,
                     uint64_t frames_presented, std::vector<std::string>& lines) {
    for (const DecodeCheckDraw& draw : capture.draws) {
        ++totals.draws;
        const bool skinned = (draw.vertex_type & 0x600u) != 0;
        for (uint32_t i = 0; i < draw.vertex_count; ++i) {
            const size_t captured = size_t{draw.first_vertex} + i;
            if (captured >= capture.used.size() || captured >= capture.vertices.size() || !capture.used[captured])
                continue;
            // Three vec4s a vertex: with first_vec4 30, vertex 2 starts at vec4 36, which is float
            // 144.
            const size_t at = size_t{draw.first_vec4} + 3 * size_t{i};
            if (check == nullptr || at + 3 > check_vec4s) continue;
            ++totals.vertices;
            const std::array<float, 12> expected = expected_values(capture.vertices[captured]);
            const float* got = check + at * 4;
            double d = 0.0;
            bool differs = false;
            for (int j = 0; j < 12; ++j) {
                // A NaN never equals anything, so it goes on to the error below even when both
                // sides hold one.
                if (got[j] == expected[j]) continue;
                differs = true;
                ++(skinned ? totals.skinned : totals.unskinned)[j];
                const double error = std::fabs(double(got[j]) - double(expected[j])) / error_scale(expected, j);
                // std::max would keep d when given a NaN and so hide it; infinity makes the vertex
                // count as differing.
                d = std::max(d, std::isnan(error) ? INFINITY : error);
            }
            if (!differs) {
                ++totals.exact;
                continue;
            }
            // Skinned vertices get ten times the tolerance of the others.
            if (d <= (skinned ? 1e-5 : 1e-6)) {
                ++totals.within;
            } else if (++totals.differed <= 20) {
                char line[320];
                std::snprintf(line, sizeof line,
                              "[gpu-decode-check] vertex type 0x%x vertex %u differs by %g: got (%g, %g, %g) "
                              "expected (%g, %g, %g)",
                              draw.vertex_type, i, d, got[0], got[1], got[2], expected[0], expected[1], expected[2]);
                lines.emplace_back(line);
            }
            totals.largest = std::max(totals.largest, d);
        }
    }
    // Comes before the early return, so the next call starts with an empty capture whether or not
    // a summary is due.
    capture.clear();
    if (totals.draws == 0 || frames_presented % 300 != 0) return;
    char line[320];
    std::snprintf(line, sizeof line,
                  "[gpu-decode-check] %llu draws, %llu vertices: %llu exact, %llu within rounding (largest %g), "
                  "%llu differed",
                  static_cast<unsigned long long>(totals.draws), static_cast<unsigned long long>(totals.vertices),
                  static_cast<unsigned long long>(totals.exact), static_cast<unsigned long long>(totals.within),
                  totals.largest, static_cast<unsigned long long>(totals.differed));
    lines.emplace_back(line);
    // The twelve counts follow the lane order of expected_values and include components of
    // vertices that were within rounding.
    for (int table = 0; table < 2; ++table) {
        std::string counts = std::string("[gpu-decode-check] inexact ") + (table == 0 ? "unskinned" : "skinned") + ":";
        for (uint64_t c : table == 0 ? totals.unskinned : totals.skinned) counts += " " + std::to_string(c);
        lines.push_back(counts);
    }
}

}  // namespace halvard::gpu
