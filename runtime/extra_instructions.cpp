// ll, sc, the unaligned VFPU quad transfers and the rare VFPU operations, shared
// by translated code (host entry 10) and the interpreter.

#include "runtime/extra_instructions.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/decoder.h"
#include "runtime/error.h"
#include "runtime/interpreter_memory.h"
#include "runtime/runtime.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

namespace {

// Runs one extra instruction word against the guest context. execute_extra_instruction classifies
// the word, reports the first use of its class, then handles it in place or passes it to a helper
// for quad transfers, random seeding, the determinant or the vector operations. The vector helpers
// gather their operands into local arrays before writing a register, so a destination may overlap
// a source. The state kept here between calls is this mask, with one bit per class, updated
// atomically.
std::atomic<uint32_t> g_first_use{0};

// The numbers must agree with classify_extra_instruction, and they also index
// kExtraInstructionNames and the bits of g_first_use. They have to stay below 32, and 0 means no
// extra instruction.
enum ExtraClass : uint8_t {
    kLl = 1, kSc = 2, kLvlQ = 3, kLvrQ = 4, kSvlQ = 5, kSvrQ = 6,
    kVsbn = 7, kVdet = 8, kVwbn = 9, kVrnds = 10, kVsbz = 11, kVlgb = 12, kVi2c = 13, kVi2us = 14,
    kVsrt1 = 15, kVsrt2 = 16, kVsrt3 = 17, kVsrt4 = 18, kVbfy2 = 19, kVmfvc = 20, kVmtvc = 21,
    kVt4444 = 22, kVt5551 = 23,
};

// Element index of lane i of the quad register named by bits 16..20 and bit 0 (a row when set).
unsigned quad_lane(uint32_t word, unsigned lane) {
    return vfpu_lane_index(((word >> 16) & 0x1F) | ((word & 1) << 5), 4, lane);
}

// Sign extension lets an unsigned add move backwards: 0xFFFC becomes 0xFFFFFFFC, which is -4.
uint32_t signed_imm(uint32_t word) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF))); }

void note_first_use(uint8_t cls, uint32_t pc, uint32_t word) {
    const uint32_t bit = 1u << (cls & 31);
    // fetch_or returns the mask from before the call, so when threads race only one finds the bit
    // clear and prints. Relaxed order is enough, as no other data depends on the bit.
    if (g_first_use.fetch_or(bit, std::memory_order_relaxed) & bit) return;
    const std::string_view name = kExtraInstructionNames[cls];
    std::fprintf(stderr,
                 "[instruction] first use of %.*s (0x%08X) at 0x%08X: UNVERIFIED, not yet exercised by "
                 "a real game; check the result and update docs/INSTRUCTION_COVERAGE.md\n",
                 static_cast<int>(name.size()), name.data(), word, pc);
    std::fflush(stderr);
}

void quad_transfer(Runtime& runtime, AllegrexContext& ctx, uint8_t cls, uint32_t word) {
    const AotFastView& view = runtime.view;
    // The low two immediate bits are no part of the offset; bit 0 already selects row or column in
    // quad_lane.
    const uint32_t a = ctx.gpr[(word >> 21) & 31] + (signed_imm(word) & ~3u);
    const unsigned k = (a >> 2) & 3;
    uint32_t lanes[4];
    // Lanes that a partial load does not reach keep their old value, because all four are read
    // first and written back together.
    for (unsigned i = 0; i < 4; ++i) lanes[i] = std::bit_cast<uint32_t>(ctx.vfpu[quad_lane(word, i)]);
    switch (cls) {
    case kLvlQ:
        // k is the word's place in its 16-byte block, and the left form runs down from a to the
        // block's start. For an address ending in 4, lanes 3 and 2 come from a and a - 4. The
        // right form at an address ending in 8 fills lanes 0 and 1, so the two forms 12 bytes
        // apart load one unaligned quad.
        for (unsigned i = 0; i <= k; ++i) lanes[3 - i] = guest_access::load32(view, a - 4 * i);
        break;
    case kLvrQ:
        for (unsigned i = 0; i <= 3 - k; ++i) lanes[i] = guest_access::load32(view, a + 4 * i);
        break;
    case kSvlQ:
        for (unsigned i = 0; i <= k; ++i) guest_access::store32(view, a - 4 * i, lanes[3 - i]);
        return;
    default:  // svr.q
        for (unsigned i = 0; i <= 3 - k; ++i) guest_access::store32(view, a + 4 * i, lanes[i]);
        return;
    }
    // Loads write back only after every word arrived, so a failing load changes nothing.
    for (unsigned i = 0; i < 4; ++i) ctx.vfpu[quad_lane(word, i)] = std::bit_cast<float>(lanes[i]);
}

// vrnds: the seed is the single register vd through the source prefix's lane-0 rule.
void seed_random(AllegrexContext& ctx, uint32_t word) {
    const float raw[4] = {ctx.vfpu[vfpu_single_index(word & 0x7F)], 0.0f, 0.0f, 0.0f};
    const uint32_t x = vfpu_bits(vfpu_prefix_lane(ctx.source_prefix(), raw, 1, 0));
    uint32_t* state = ctx.random_state();
    // The four words are never all zero: state[2] is zero only for x 0xFFFFFFFF, and state[0] is
    // then 0x61C88646.
    state[0] = x ^ 0x9E3779B9u;
    state[1] = x * 0x85EBCA6Bu + 0x243F6A88u;
    state[2] = ~x;
    state[3] = x + 0xB7E15162u;
    reset_vfpu_prefixes(ctx);
}

// IEEE 754-2008 minNum and maxNum: a NaN loses against a number; -0 counts below +0.
float min_num(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    // Equal operands include -0 against +0, which a plain comparison cannot tell apart, so the
    // sign bit decides. If both are NaN, the second is returned.
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
float max_num(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

uint32_t exponent_of(uint32_t bits) { return (bits >> 23) & 0xFF; }

// vdet: one value through the destination prefix's lane-0 rule.
void determinant(AllegrexContext& ctx, uint32_t word) {
    const unsigned n = vfpu_operand_size(word);
    float s[4], t[4];
    gather_vfpu_operand(ctx, s, (word >> 8) & 0x7F, n, 0);
    gather_vfpu_operand(ctx, t, (word >> 16) & 0x7F, n, 1);
    // Only the second product is rounded before the subtraction, so swapping the two can change
    // the last bit.
    const float d = std::fma(s[0], t[1], -(s[1] * t[0]));
    const uint32_t prefix = ctx.destination_prefix();
    // Bit 8 of the destination prefix masks the write of lane 0. The prefixes are used up even
    // when nothing is written.
    if ((prefix & (1u << 8)) == 0)
        ctx.vfpu[vfpu_single_index(word & 0x7F)] = vfpu_saturate(d, prefix & 3);
    reset_vfpu_prefixes(ctx);
}

// The prefixed VFPU operations that write a vector result.
void vector_operation(AllegrexContext& ctx, uint8_t cls, uint32_t word) {
    const unsigned n = vfpu_operand_size(word);
    float s[4], t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    gather_vfpu_operand(ctx, s, (word >> 8) & 0x7F, n, 0);
    // Starting from the source lets the operations that change only lane 0 pass the other lanes
    // through.
    float r[4] = {s[0], s[1], s[2], s[3]};
    unsigned lanes = n;
    const uint32_t s0 = vfpu_bits(s[0]);
    switch (cls) {
    case kVsbn: {
        gather_vfpu_operand(ctx, t, (word >> 16) & 0x7F, n, 1);
        const uint32_t e = exponent_of(s0);
        if (e != 0 && e != 255) {
            // The second operand is read as an integer, not a float. 1.5 with integer 3 gets
            // exponent field 130 and becomes 12.0; zeros, denormals, infinities and NaNs pass
            // unchanged.
            const uint32_t scaled = (vfpu_bits(t[0]) + 127u) & 0xFF;
            r[0] = vfpu_float((s0 & 0x807FFFFFu) | (scaled << 23));
        }
        break;
    }
    case kVwbn: {
        const uint32_t k = (word >> 16) & 0xFF;
        const uint32_t e = exponent_of(s0);
        if (e == 0 || e == 255) {
            r[0] = vfpu_float(s0 | (k << 23));
        } else {
            uint32_t m = 0x800000u | (s0 & 0x7FFFFF);
            // Shifts the mantissa, with its implicit one, to the new exponent k, and drops what
            // leaves the 23 bits. 5.5 has exponent 129, so k 127 shifts left by 2 and gives 1.5.
            // The shift distance wraps at 16.
            m = k <= e ? m << ((e - k) & 15) : m >> ((k - e) & 15);
            r[0] = vfpu_float((s0 & 0x80000000u) | (m & 0x7FFFFF) | (k << 23));
        }
        break;
    }
    case kVsbz:
        // Keeps the mantissa and drops sign and exponent, so -12.0 gives 1.5. An infinity gives
        // 1.0.
        if (exponent_of(s0) != 0 && !std::isnan(s[0])) r[0] = vfpu_float(0x3F800000u | (s0 & 0x7FFFFF));
        break;
    case kVlgb: {
        const uint32_t e = exponent_of(s0);
        // The result is the unbiased exponent as a float: 12.0 gives 3.0. Zero and denormals give
        // minus infinity, while infinities and NaNs pass through.
        if (e == 0) r[0] = vfpu_float(0xFF800000u);
        else if (e != 255) r[0] = static_cast<float>(static_cast<int>(e) - 127);
        break;
    }
    case kVi2c: {
        uint32_t packed = 0;
        // The top byte of each lane is kept, lane 0 lowest: 0x12345678 and 0xAB000000 pack to
        // 0xAB12.
        for (unsigned i = 0; i < n; ++i) packed |= (vfpu_bits(s[i]) >> 24) << (8 * i);
        r[0] = vfpu_float(packed);
        lanes = 1;
        break;
    }
    case kVi2us: {
        uint32_t h[4] = {0, 0, 0, 0};
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t lane = vfpu_bits(s[i]);
            // Negative lanes clamp to 0, and the others keep bits 15 to 30, so 0x40000000 becomes
            // 0x8000. Two results share one output lane.
            h[i] = static_cast<int32_t>(lane) < 0 ? 0 : (lane >> 15) & 0xFFFF;
        }
        r[0] = vfpu_float(h[0] | (h[1] << 16));
        r[1] = vfpu_float(h[2] | (h[3] << 16));
        lanes = (n + 1) / 2;
        break;
    }
    // The four sorts differ in pairing and direction. From {4, 1, 3, 2}, vsrt1 gives {1, 4, 2, 3},
    // vsrt2 {2, 1, 3, 4}, vsrt3 {4, 1, 3, 2} and vsrt4 {4, 3, 1, 2}.
    case kVsrt1:
        r[0] = min_num(s[0], s[1]); r[1] = max_num(s[0], s[1]);
        r[2] = min_num(s[2], s[3]); r[3] = max_num(s[2], s[3]);
        break;
    case kVsrt2:
        r[0] = min_num(s[0], s[3]); r[1] = min_num(s[1], s[2]);
        r[2] = max_num(s[1], s[2]); r[3] = max_num(s[0], s[3]);
        break;
    case kVsrt3:
        r[0] = max_num(s[0], s[1]); r[1] = min_num(s[0], s[1]);
        r[2] = max_num(s[2], s[3]); r[3] = min_num(s[2], s[3]);
        break;
    case kVsrt4:
        r[0] = max_num(s[0], s[3]); r[1] = max_num(s[1], s[2]);
        r[2] = min_num(s[1], s[2]); r[3] = min_num(s[0], s[3]);
        break;
    case kVbfy2:
        r[0] = s[0] + s[2]; r[1] = s[1] + s[3];
        r[2] = s[0] - s[2]; r[3] = s[1] - s[3];
        break;
    default: {  // vt4444, vt5551: colours with R in bits 0..7, A in 24..31
        uint32_t c[4] = {0, 0, 0, 0};
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t v = vfpu_bits(s[i]);
            const uint32_t red = v & 0xFF, green = (v >> 8) & 0xFF, blue = (v >> 16) & 0xFF, alpha = v >> 24;
            // Channels are cut to their top bits without rounding: 0xFF8040C0 becomes 0xF84C as
            // 4444 and 0xC118 as 5551.
            c[i] = cls == kVt4444 ? (alpha >> 4) << 12 | (blue >> 4) << 8 | (green >> 4) << 4 | (red >> 4)
                                  : (alpha >> 7) << 15 | (blue >> 3) << 10 | (green >> 3) << 5 | (red >> 3);
        }
        r[0] = vfpu_float(c[0] | (c[1] << 16));
        r[1] = vfpu_float(c[2] | (c[3] << 16));
        lanes = (n + 1) / 2;
        break;
    }
    }
    write_vfpu_result(ctx, r, word & 0x7F, lanes);
}

}  // namespace

uint32_t extra_instructions_used() { return g_first_use.load(std::memory_order_relaxed); }
void forget_extra_instructions_used() { g_first_use.store(0, std::memory_order_relaxed); }

void execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    const uint8_t cls = classify_extra_instruction(word);
    if (cls == 0) throw Error("execute_extra_instruction: not an extra instruction");
    note_first_use(cls, pc, word);

    const uint32_t rs = (word >> 21) & 31;
    const uint32_t rt = (word >> 16) & 31;
    switch (cls) {
    case kLl: {
        const uint32_t value = guest_access::load32(runtime.view, ctx.gpr[rs] + signed_imm(word));
        // Register 0 must stay zero, so the load still runs but its value is dropped.
        if (rt != 0) ctx.gpr[rt] = value;
        return;
    }
    case kSc:
        // No link state is kept: the store always succeeds.
        guest_access::store32(runtime.view, ctx.gpr[rs] + signed_imm(word), ctx.gpr[rt]);
        // The flag replaces rt only after the store, which needed the old value.
        if (rt != 0) ctx.gpr[rt] = 1;
        return;
    case kLvlQ:
    case kLvrQ:
    case kSvlQ:
    case kSvrQ:
        quad_transfer(runtime, ctx, cls, word);
        return;
    case kVrnds:
        seed_random(ctx, word);
        return;
    case kVdet:
        determinant(ctx, word);
        return;
    case kVmfvc: {
        const uint32_t r = (word >> 8) & 0x7F;
        // The bits are copied unconverted. Control numbers above 15 read as zero here, and writes
        // to them below are ignored.
        ctx.vfpu[vfpu_single_index(word & 0x7F)] = std::bit_cast<float>(r <= 15 ? ctx.vfpu_control[r] : 0u);
        return;
    }
    case kVmtvc: {
        const uint32_t r = word & 0x7F;
        if (r <= 15) ctx.vfpu_control[r] = std::bit_cast<uint32_t>(ctx.vfpu[vfpu_single_index((word >> 8) & 0x7F)]);
        return;
    }
    default:
        // A new class without its own case ends up here, and in vector_operation it would fall
        // into the colour packing.
        vector_operation(ctx, cls, word);
        return;
    }
}

}  // namespace corvane
