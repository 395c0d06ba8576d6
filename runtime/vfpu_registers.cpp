// VFPU register reads and writes by vector and matrix addressing.

#include "runtime/vfpu_registers.h"

#include <cstring>

namespace corvane {

// Lanes are copied as bit patterns (memcpy), so a signalling NaN stays one.
void read_vfpu_vector(const AllegrexContext& ctx, float out[4], uint32_t r, unsigned n) {
    for (unsigned i = 0; i < n && i < 4; ++i)
        std::memcpy(&out[i], &ctx.vfpu[vfpu_lane_index(r, n, i)], 4);
}

void write_vfpu_vector(AllegrexContext& ctx, const float lanes[4], uint32_t r, unsigned n) {
    for (unsigned i = 0; i < n && i < 4; ++i)
        std::memcpy(&ctx.vfpu[vfpu_lane_index(r, n, i)], &lanes[i], 4);
}

void read_vfpu_matrix(const AllegrexContext& ctx, float out[4][4], uint32_t r, unsigned n) {
    for (unsigned v = 0; v < n && v < 4; ++v)
        for (unsigned j = 0; j < n && j < 4; ++j)
            std::memcpy(&out[v][j], &ctx.vfpu[vfpu_matrix_index(r, n, v, j)], 4);
}

void write_vfpu_matrix(AllegrexContext& ctx, const float in[4][4], uint32_t r, unsigned n) {
    for (unsigned v = 0; v < n && v < 4; ++v)
        for (unsigned j = 0; j < n && j < 4; ++j)
            std::memcpy(&ctx.vfpu[vfpu_matrix_index(r, n, v, j)], &in[v][j], 4);
}

}  // namespace corvane
