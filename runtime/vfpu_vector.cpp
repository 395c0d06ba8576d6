// VFPU vector operations: products, sums, comparisons, moves and rotation.

#include "runtime/vfpu_vector.h"

#include <cmath>

#include "runtime/vfpu_compare.h"
#include "runtime/vfpu_dot.h"
#include "runtime/vfpu_lane_ops.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

namespace {

// pi/2 as the single-precision 0x3FC90FDB.
constexpr float kHalfPi = 1.57079637f;

// A size of 0 becomes 1, which keeps n - 1 usable as a lane index and shift; a size above 4 is cut
// to fit the four-lane arrays.
unsigned clamp_size(unsigned n) { return n < 1 ? 1 : (n > 4 ? 4 : n); }

// read_vfpu_vector stores only n lanes, so all four are zeroed first: the four-lane prefixes and
// dots below read the rest.
void read_raw(const AllegrexContext& ctx, float out[4], uint32_t r, unsigned n) {
    for (unsigned i = 0; i < 4; ++i) out[i] = 0.0f;
    read_vfpu_vector(ctx, out, r, n);
}

// The 4-lane form of a prefix over zero-padded raw lanes.
void prefixed4(uint32_t prefix, const float raw[4], float out[4]) {
    for (unsigned i = 0; i < 4; ++i) out[i] = raw[i];
    vfpu_apply_prefix(prefix, out, 4);
}

// Works on the sign bit alone, so +0 becomes -0 and a NaN keeps its payload.
float negated(float x) { return vfpu_float(vfpu_bits(x) ^ 0x80000000); }

// Four-term dot of the cross products: exact, or the fused chain in mode 1.
float product_dot4(const float a[4], const float b[4]) {
    return vfpu_dot_fused() ? vfpu_dot_fused_chain(a, b, 4) : vfpu_dot_exact(a, b, 4);
}
// Two-term dot: exact, or two rounded products summed in mode 1 (no fused step).
float product_dot2(float a0, float a1, float b0, float b1) {
    const float a[2] = {a0, a1};
    const float b[2] = {b0, b1};
    if (vfpu_dot_fused()) {
        const float p0 = a0 * b0;
        const float p1 = a1 * b1;
        return p0 + p1;
    }
    return vfpu_dot_exact(a, b, 2);
}

}  // namespace

// For n 3 and 4 the lanes before the last use the raw operands; only the last goes through the
// prefixes, with its swizzle and signs forced into the target prefix. Results collect in d, so vd
// may overlap vs or vt.
void vfpu_vcrsp_vqmul(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    if (n <= 1) {
        // The single form writes +0.0 with no saturation and no mask.
        const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // write_vfpu_result takes the destination prefix from the context, so it has to be cleared
        // before the call.
        ctx.destination_prefix() = 0;
        write_vfpu_result(ctx, zero, vd, 1);
        return;
    }
    n = clamp_size(n);
    float s[4], t[4], sp[4], tp[4];
    read_raw(ctx, s, vs, n);
    read_raw(ctx, t, vt, n);
    const uint32_t spfx = ctx.source_prefix();
    const uint32_t tpfx = ctx.target_prefix();
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    prefixed4(spfx, s, sp);
    if (n == 4) {
        // Each array reorders t so that a plain dot with s gives one quaternion lane, the real
        // part being lane 3: d[0] = s0*t3 + s1*t2 - s2*t1 + s3*t0.
        const float b0[4] = {t[3], t[2], negated(t[1]), t[0]};
        const float b1[4] = {negated(t[2]), t[3], t[0], t[1]};
        const float b2[4] = {t[1], negated(t[0]), t[3], t[2]};
        d[0] = product_dot4(s, b0);
        d[1] = product_dot4(s, b1);
        d[2] = product_dot4(s, b2);
        // Last lane: identity swizzle, lanes 0 to 2 negated, the guest's abs and constant bits.
        prefixed4((tpfx & 0xFFF0FF00) | 0x000700E4, t, tp);
        d[3] = product_dot4(sp, tp);
    } else if (n == 3) {
        // d[0] = s1*t2 - s2*t1, and d[2] below comes to s0*t1 - s1*t0, so (1, 0, 0) x (0, 1, 0)
        // has 1 in lane 2.
        d[0] = product_dot2(s[1], s[2], t[2], negated(t[1]));
        d[1] = product_dot2(s[2], s[0], t[0], negated(t[2]));
        // Last lane: swizzle (1, 0, 3, 2), lane 1 negated.
        prefixed4((tpfx & 0xFFF0FF00) | 0x000200B1, t, tp);
        d[2] = product_dot2(sp[0], sp[1], tp[0], tp[1]);
    } else {
        // With the swizzle bits cleared, target lanes read t[0] unless a constant is chosen. Under
        // the identity source prefix sp[2] is a padded zero.
        prefixed4(tpfx & 0xFFF0FF00, t, tp);
        d[1] = sp[2] * tp[2];
    }
    // Only the last lane takes lane 0's saturation and mask.
    const uint32_t dpfx = ctx.destination_prefix();
    // For n = 3, bit 8 moves to bit 10 and bits 0 and 1 to bits 4 and 5, so 0x101 becomes 0x410.
    // The bits of the other lanes are dropped.
    ctx.destination_prefix() = (((dpfx >> 8) & 1) << (n + 7)) | ((dpfx & 3) << (2 * n - 2));
    write_vfpu_result(ctx, d, vd, n);
}

// Both operations are a dot of S with a vector of constants, which a forced target prefix makes
// out of zero lanes.
void vfpu_vfad_vavg(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, bool average) {
    static constexpr uint32_t kWeights[4] = {0xF000, 0xF0FF, 0xFF55, 0xFFAA};  // 0, 1/2, 1/3, 1/4
    n = clamp_size(n);
    float s[4], sp[4], tp[4];
    read_raw(ctx, s, vs, n);
    prefixed4(ctx.source_prefix(), s, sp);
    const uint32_t tpfx = ctx.target_prefix();
    // 0xF000 selects constants in all four lanes. vavg replaces the swizzle and abs bits: n = 4
    // gives index 2 + 4 = 6, which is 1/4, so (1, 2, 3, 6) averages to 3. vfad keeps the guest's
    // abs bits, which turn its 1 into 1/3. The guest's negation bits stay in both.
    const uint32_t weights = average ? (tpfx & 0xFFFFF000) | kWeights[n - 1] : (tpfx & 0xFFFFFF01) | 0xF055;
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    prefixed4(weights, zero, tp);
    float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Four lanes are summed whatever n is; those past n add nothing unless the source prefix fills
    // them.
    r[0] = vfpu_dot_fused() ? vfpu_dot_rounded_sum(sp, tp, 4) : vfpu_dot_exact(sp, tp, 4);
    write_vfpu_result(ctx, r, vd, 1);
}

// The prefixes act on four padded lanes, so a swizzle beyond n picks up a zero, but only n
// products enter the sum.
void vfpu_vdot(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    n = clamp_size(n);
    float s[4], t[4], sp[4], tp[4];
    read_raw(ctx, s, vs, n);
    read_raw(ctx, t, vt, n);
    prefixed4(ctx.source_prefix(), s, sp);
    prefixed4(ctx.target_prefix(), t, tp);
    float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    r[0] = vfpu_dot(sp, tp, n);
    write_vfpu_result(ctx, r, vd, 1);
}

void vfpu_vhdp(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    n = clamp_size(n);
    float s[4], t[4], sp[4], tp[4];
    read_raw(ctx, s, vs, n);
    read_raw(ctx, t, vt, n);
    // Lane n - 1 of S becomes the constant 1 (1/3 with the guest's abs bit).
    const unsigned last = n - 1;
    // For n = 4 the identity 0xE4 becomes 0x8064, giving s0*t0 + s1*t1 + s2*t2 + t3. The guest's
    // negation bit for that lane still applies.
    const uint32_t spfx = (ctx.source_prefix() & ~(3u << (2 * last))) | (1u << (2 * last)) | (1u << (12 + last));
    prefixed4(spfx, s, sp);
    prefixed4(ctx.target_prefix(), t, tp);
    const float r[4] = {vfpu_homogeneous_dot(sp, tp, n), 0.0f, 0.0f, 0.0f};
    write_vfpu_result(ctx, r, vd, 1);
}

void vfpu_vscl(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    n = clamp_size(n);
    float s[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    // Taken as bits, and before the result is written, so vt may lie inside vd.
    const uint32_t t = vfpu_reg_bits(ctx, vfpu_single_index(vt));
    const uint32_t tpfx = ctx.target_prefix();
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        // The swizzle is not used: every lane reads the scalar.
        const bool absolute = (tpfx >> (8 + i)) & 1;
        uint32_t bits;
        // A constant lane counts as swizzle 0, so it is 0, or 3 with the abs bit.
        if ((tpfx >> (12 + i)) & 1)
            bits = kVfpuPrefixConstants[4 * (absolute ? 1 : 0)];
        else
            bits = absolute ? t & 0x7FFFFFFF : t;
        // The sign flips after abs, so both bits together give -|t|.
        if ((tpfx >> (16 + i)) & 1) bits ^= 0x80000000;
        d[i] = vfpu_lane_mul(s[i], vfpu_float(bits));
    }
    write_vfpu_result(ctx, d, vd, n);
}

void vfpu_vmin_vmax(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n, bool maximum) {
    n = clamp_size(n);
    float s[4], t[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    gather_vfpu_operand(ctx, t, vt, n, 1);
    const uint32_t spfx = ctx.source_prefix();
    const uint32_t tpfx = ctx.target_prefix();
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        // A skipped lane keeps the +0.0 that d started with.
        if (vfpu_prefix_reads_past(spfx, i, n) || vfpu_prefix_reads_past(tpfx, i, n)) continue;
        d[i] = vfpu_min_max_lane(maximum, s[i], t[i]);
    }
    write_vfpu_result(ctx, d, vd, n);
}

void vfpu_vscmp_vsge_vslt(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, unsigned n, unsigned op) {
    n = clamp_size(n);
    float s[4], t[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    gather_vfpu_operand(ctx, t, vt, n, 1);
    const uint32_t spfx = ctx.source_prefix();
    const uint32_t tpfx = ctx.target_prefix();
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        if (vfpu_prefix_reads_past(spfx, i, n) || vfpu_prefix_reads_past(tpfx, i, n)) continue;
        const bool unordered = vfpu_lane_is_nan(s[i]) || vfpu_lane_is_nan(t[i]);
        switch (op) {
        case 5: {
            const float diff = s[i] - t[i];
            // The difference is a NaN for a NaN operand, but also for two infinities of the same
            // sign.
            if (!vfpu_lane_is_nan(diff)) {
                d[i] = diff < 0.0f ? -1.0f : (diff > 0.0f ? 1.0f : 0.0f);
            } else {
                // Ordered by magnitude bits, negated for a set sign.
                auto key = [](float x) {
                    const uint32_t b = vfpu_bits(x);
                    const int64_t mag = b & 0x7FFFFFFF;
                    return (b >> 31) ? -mag : mag;
                };
                // Equal infinities get equal keys and give 0. A positive NaN such as 0x7FC00000
                // ranks above +infinity (0x7F800000), a negative one below -infinity.
                const int64_t ks = key(s[i]);
                const int64_t kt = key(t[i]);
                d[i] = ks > kt ? 1.0f : (ks < kt ? -1.0f : 0.0f);
            }
            break;
        }
        // A NaN gives 0 here and in vslt, so neither result is the complement of the other.
        case 6: d[i] = !unordered && s[i] >= t[i] ? 1.0f : 0.0f; break;
        case 7: d[i] = !unordered && s[i] < t[i] ? 1.0f : 0.0f; break;
        default: break;
        }
    }
    write_vfpu_result(ctx, d, vd, n);
}

void vfpu_vcmp(AllegrexContext& ctx, uint32_t vs, uint32_t vt, unsigned n, unsigned condition) {
    n = clamp_size(n);
    float s[4], t[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    gather_vfpu_operand(ctx, t, vt, n, 1);
    uint32_t lanes = 0;
    for (unsigned i = 0; i < n; ++i)
        if (vfpu_compare_lane(condition, s[i], t[i])) lanes |= 1u << i;
    ctx.vfpu_condition() = vfpu_compare_condition(ctx.vfpu_condition(), lanes, n);
    // No vector result is written, so the prefixes are reset here; otherwise they would carry over
    // to the next VFPU operation.
    reset_vfpu_prefixes(ctx);
}

void vfpu_vcmov(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned imm3, bool false_flag) {
    n = clamp_size(n);
    float s[4], old[4];
    gather_vfpu_operand(ctx, s, vs, n, 0);
    // The old destination passes through the target prefix, so lanes that are not moved may still
    // change when d is written back.
    gather_vfpu_operand(ctx, old, vd, n, 1);
    const uint32_t cc = ctx.vfpu_condition();
    const uint32_t f = false_flag ? 1 : 0;
    float d[4];
    for (unsigned i = 0; i < 4; ++i) d[i] = old[i];
    imm3 &= 7;
    // Values 0 to 5 test one condition bit for the whole vector, 6 tests bit i for lane i, and 7
    // moves nothing. With imm3 = 6, n = 4 and condition bits 0101, vcmovt moves lanes 0 and 2,
    // vcmovf lanes 1 and 3.
    if (imm3 <= 5) {
        if (((cc >> imm3) & 1) != f)
            for (unsigned i = 0; i < 4; ++i) d[i] = s[i];
    } else if (imm3 == 6) {
        for (unsigned i = 0; i < n; ++i)
            if (((cc >> i) & 1) != f) d[i] = s[i];
    }
    write_vfpu_result(ctx, d, vd, n);
}

// Computes 1 - x as -x + 1, so 0.25 gives 0.75.
void vfpu_vocp(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n) {
    n = clamp_size(n);
    const uint32_t spfx = ctx.source_prefix();
    const uint32_t tpfx = ctx.target_prefix();
    float s[4];
    read_raw(ctx, s, vs, n);
    // Every lane negated, even under the identity prefix.
    vfpu_apply_prefix(spfx | 0xF0000, s, n);
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float one[4];
    // The forced constant is 1 in each lane; the guest's abs bit makes it 1/3 and its negation bit
    // flips the sign.
    prefixed4((tpfx & 0xFFFFFF01) | 0xF055, zero, one);
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        if (vfpu_prefix_reads_past(spfx, i, n) || vfpu_prefix_reads_past(tpfx, i, n)) continue;
        // A NaN skips the addition and comes out with its sign bit cleared.
        d[i] = vfpu_lane_is_nan(s[i]) ? vfpu_float(vfpu_bits(s[i]) & 0x7FFFFFFF) : s[i] + one[i];
    }
    write_vfpu_result(ctx, d, vd, n);
}

// The angle is in quarter turns: vs = 1 means pi/2.
void vfpu_vrot(AllegrexContext& ctx, uint32_t vd, uint32_t vs, unsigned n, unsigned imm5) {
    n = clamp_size(n);
    const unsigned source_index = vfpu_single_index(vs);
    const float s = ctx.vfpu[source_index];
    // The sine's angle sees the source prefix's lane-0 rule; the cosine's does not.
    const float raw[4] = {s, 0.0f, 0.0f, 0.0f};
    const float e = vfpu_prefix_lane(ctx.source_prefix(), raw, 1, 0);
    float sine = std::sin(e * kHalfPi);
    float cosine = std::cos(s * kHalfPi);
    if (imm5 & 0x10) sine = negated(sine);
    const unsigned sine_lane = (imm5 >> 2) & 3;
    const unsigned cosine_lane = imm5 & 3;
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // With both lanes equal the sine fills the vector, and the cosine later replaces it in its own
    // lane. Otherwise the remaining lanes stay 0, and a lane number at or beyond n is dropped.
    if (sine_lane == cosine_lane) {
        for (unsigned i = 0; i < n; ++i) d[i] = sine;
    } else if (sine_lane < n) {
        d[sine_lane] = sine;
    }
    // When vs is one of the lanes just computed, the cosine is taken of that lane's new value.
    for (unsigned k = 0; k < n; ++k) {
        // This must run before the cosine is stored. If vs is the cosine lane and the sine goes
        // elsewhere, d[k] is still 0 and the cosine comes out as 1.
        if (vfpu_lane_index(vd, n, k) == source_index) {
            cosine = std::cos(d[k] * kHalfPi);
            break;
        }
    }
    if (cosine_lane < n) d[cosine_lane] = cosine;
    // The cosine lane is written without saturation or mask: for lane 2 this clears bits 4, 5 and
    // 10.
    ctx.destination_prefix() &= ~((3u << (2 * cosine_lane)) | (1u << (8 + cosine_lane)));
    write_vfpu_result(ctx, d, vd, n);
}

}  // namespace corvane
