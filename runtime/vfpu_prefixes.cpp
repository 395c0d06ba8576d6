// Source prefix application, prefixed operand reads and prefixed result writes.

#include "runtime/vfpu_prefixes.h"

namespace corvane {

// Turns raw register lanes into the operands an operation sees and stores its results under the
// destination prefix. gather_vfpu_operand reads the lanes, apply_source_prefix picks the control
// word, and vfpu_apply_prefix rewrites each lane through vfpu_prefix_lane; the sized variants at
// the end run that same step for one lane. write_vfpu_result resets all three prefixes, so an
// operation must gather its operands before writing.
float vfpu_prefix_lane(uint32_t prefix, const float c[4], unsigned size, unsigned lane) {
    lane &= 3;
    const unsigned swizzle = (prefix >> (2 * lane)) & 3;
    const bool absolute = (prefix >> (8 + lane)) & 1;
    uint32_t bits;
    if ((prefix >> (12 + lane)) & 1) {
        // The abs bit only selects the second half of the table.
        bits = kVfpuPrefixConstants[swizzle + 4 * (absolute ? 1 : 0)];
    } else {
        // A swizzle past the operand reads +0.0, yet the negate bit below can still turn it into
        // -0.
        bits = swizzle < size ? vfpu_bits(c[swizzle]) : 0u;
        if (absolute) bits &= 0x7FFFFFFF;
    }
    if ((prefix >> (16 + lane)) & 1) bits ^= 0x80000000;
    return vfpu_float(bits);
}

void vfpu_apply_prefix(uint32_t prefix, float lanes[4], unsigned n) {
    if (prefix == kVfpuIdentityPrefix) return;
    if (n > 4) n = 4;
    // Swizzles must see the old lanes: 0xE1 turns (x, y) into (y, x), while rewriting in place
    // would give (y, y).
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) c[i] = lanes[i];
    for (unsigned i = 0; i < n; ++i) lanes[i] = vfpu_prefix_lane(prefix, c, n, i);
}

void apply_source_prefix(const AllegrexContext& ctx, float lanes[4], unsigned n, unsigned which) {
    if (which > 1) return;
    vfpu_apply_prefix(ctx.vfpu_control[which], lanes, n);
}

void gather_vfpu_operand(const AllegrexContext& ctx, float out[4], uint32_t r, unsigned n, unsigned which) {
    for (unsigned i = 0; i < 4; ++i) out[i] = 0.0f;
    read_vfpu_vector(ctx, out, r, n);
    apply_source_prefix(ctx, out, n, which);
}

float vfpu_saturate(float x, unsigned mode) {
    switch (mode & 3) {
    case 1:
        // x > 0 fails for NaN and for -0, so both become the bound +0.
        x = x > 0.0f ? x : 0.0f;
        return x < 1.0f ? x : 1.0f;
    case 3:
        // A NaN fails the comparison and becomes -1, while -0 passes it and keeps its sign.
        x = x > -1.0f ? x : -1.0f;
        return x < 1.0f ? x : 1.0f;
    default:
        return x;
    }
}

void write_vfpu_result(AllegrexContext& ctx, const float lanes[4], uint32_t vd, unsigned n) {
    const uint32_t d = ctx.destination_prefix();
    if (n > 4) n = 4;
    // Saturate every lane before storing any: vd may overlap the caller's sources.
    float out[4];
    for (unsigned i = 0; i < n; ++i) out[i] = vfpu_saturate(lanes[i], (d >> (2 * i)) & 3);
    // A masked lane keeps its old register contents.
    for (unsigned i = 0; i < n; ++i)
        if (((d >> (8 + i)) & 1) == 0) set_vfpu_reg_bits(ctx, vfpu_lane_index(vd, n, i), vfpu_bits(out[i]));
    reset_vfpu_prefixes(ctx);
}

namespace {
inline float prefixed_lane(VfpuLaneSource source, unsigned size, unsigned lane) {
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < size; ++i) c[i] = source.lanes[i];
    // The copy has already zeroed lanes past size, so all four may be selected here.
    return vfpu_prefix_lane(*source.prefix, c, 4, lane);
}
}  // namespace

float vfpu_prefixed_lane_single(VfpuLaneSource source, unsigned lane) { return prefixed_lane(source, 1, lane); }
float vfpu_prefixed_lane_pair(VfpuLaneSource source, unsigned lane) { return prefixed_lane(source, 2, lane); }
float vfpu_prefixed_lane_triple(VfpuLaneSource source, unsigned lane) { return prefixed_lane(source, 3, lane); }
float vfpu_prefixed_lane(VfpuLaneSource source, unsigned lane) { return prefixed_lane(source, 4, lane); }

}  // namespace corvane
