// VFPU matrix copy, scale and initialisation.

#include "runtime/vfpu_matrix.h"

#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

namespace {

struct Matrix {
    float m[4][4] = {};
};

// The last vector: saturation (when asked) and the write mask against the old contents.
void finish_last_vector(const AllegrexContext& ctx, float last[4], const float old[4], unsigned n, bool saturate) {
    const uint32_t d = ctx.destination_prefix();
    for (unsigned j = 0; j < n; ++j) {
        if ((d >> (8 + j)) & 1)
            last[j] = old[j];
        else if (saturate)
            last[j] = vfpu_saturate(last[j], (d >> (2 * j)) & 3);
    }
}

}  // namespace

void vfpu_vmmov(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    if (n < 1 || n > 4) return;
    Matrix dst, src;
    read_vfpu_matrix(ctx, dst.m, vd, n);
    read_vfpu_matrix(ctx, src.m, vs, n);
    Matrix out = src;
    const unsigned last = n - 1;
    // Swizzles of the last vector choose among that vector's own lanes.
    vfpu_apply_prefix(ctx.source_prefix(), out.m[last], n);
    finish_last_vector(ctx, out.m[last], dst.m[last], n, true);
    write_vfpu_matrix(ctx, out.m, vd, n);
    reset_vfpu_prefixes(ctx);
}

void vfpu_vmscl(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    if (n < 1 || n > 4) return;
    Matrix dst, src;
    read_vfpu_matrix(ctx, dst.m, vd, n);
    read_vfpu_matrix(ctx, src.m, vs, n);
    const float t = ctx.vfpu[vfpu_single_index(vt)];
    const unsigned last = n - 1;
    Matrix out;
    for (unsigned v = 0; v < last; ++v)
        for (unsigned j = 0; j < n; ++j) out.m[v][j] = src.m[v][j] * t;

    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned j = 0; j < n; ++j) s[j] = src.m[last][j];
    vfpu_apply_prefix(ctx.source_prefix(), s, n);
    // The scalar sits at its own row r; every target swizzle is forced to r, so
    // each lane reads it with the guest's own abs, constant and negate bits.
    const unsigned r = (vt >> 5) & 3;
    float scalar[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    scalar[r] = t;
    vfpu_apply_prefix((ctx.target_prefix() & ~0xFFu) | (r * 0x55u), scalar, 4);
    for (unsigned j = 0; j < n; ++j) out.m[last][j] = s[j] * scalar[j];
    finish_last_vector(ctx, out.m[last], dst.m[last], n, true);
    write_vfpu_matrix(ctx, out.m, vd, n);
    reset_vfpu_prefixes(ctx);
}

void vfpu_matrix_init(AllegrexContext& ctx, uint32_t vd, unsigned n, unsigned kind) {
    if (n < 1 || n > 4) return;
    if (kind != kVfpuMatrixIdentity && kind != kVfpuMatrixZero && kind != kVfpuMatrixOnes) return;
    Matrix dst;
    read_vfpu_matrix(ctx, dst.m, vd, n);
    const unsigned last = n - 1;
    Matrix out;
    for (unsigned v = 0; v < last; ++v)
        for (unsigned j = 0; j < n; ++j)
            out.m[v][j] = kind == kVfpuMatrixOnes ? 1.0f : (kind == kVfpuMatrixIdentity && v == j ? 1.0f : 0.0f);
    // The last vector comes from the constant table, the guest's abs and negate bits kept.
    const uint32_t spfx = ctx.source_prefix();
    for (unsigned j = 0; j < n; ++j) {
        const unsigned one = kind == kVfpuMatrixOnes || (kind == kVfpuMatrixIdentity && j == last) ? 1 : 0;
        uint32_t bits = kVfpuPrefixConstants[one + 4 * ((spfx >> (8 + j)) & 1)];
        if ((spfx >> (16 + j)) & 1) bits ^= 0x80000000;
        out.m[last][j] = vfpu_float(bits);
    }
    finish_last_vector(ctx, out.m[last], dst.m[last], n, false);
    write_vfpu_matrix(ctx, out.m, vd, n);
    reset_vfpu_prefixes(ctx);
}

}  // namespace corvane
