// The interpreter's VFPU instructions: those it carries out itself, and the
// hand-over of the rest to the shared VFPU routines.

#include "runtime/vfpu_interpreter.h"

#include <cmath>
#include <string>

#include "runtime/fpu.h"
#include "runtime/interpreter_memory.h"
#include "runtime/runtime.h"
#include "runtime/vfpu_convert.h"
#include "runtime/vfpu_convert_lanes.h"
#include "runtime/vfpu_dot.h"
#include "runtime/vfpu_lane_ops.h"
#include "runtime/vfpu_matrix.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_random.h"
#include "runtime/vfpu_registers.h"
#include "runtime/vfpu_unary.h"
#include "runtime/vfpu_vector.h"

namespace corvane {

namespace {

using K = InstructionKind;

// The fields most VFPU instructions share: n is the lane count, and vd, vs and vt are 7-bit
// register numbers from bits 0, 8 and 16. Where an instruction uses the vt bits for something
// else, its helper cuts that field from word itself, as float_to_int does for its scale.
struct Operands {
    uint32_t word;
    unsigned n;
    uint32_t vd, vs, vt;
};

uint32_t sign_extend16(uint32_t value) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xFFFF)));
}

// The VFPU loads and stores ignore the offset's two low bits: they belong to the register.
uint32_t vfpu_address(const AllegrexContext& ctx, uint32_t word) {
    // With a low half of 0xFFFD the offset is 0xFFFFFFFC, and the unsigned sum wraps round to the
    // base less 4; the low bits, here 1, go into the register number instead.
    return ctx.gpr[(word >> 21) & 31] + (sign_extend16(word) & ~3u);
}

// Takes bit patterns, not numbers: 0x3F800000 is written as 1.0. All four words are read whatever
// n is, so the caller must fill the whole array.
void write_words(AllegrexContext& ctx, const uint32_t words[4], uint32_t vd, unsigned n) {
    float lanes[4];
    for (unsigned i = 0; i < 4; ++i) lanes[i] = vfpu_float(words[i]);
    write_vfpu_result(ctx, lanes, vd, n);
}

void fill(AllegrexContext& ctx, uint32_t vd, unsigned n, uint32_t bits) {
    const uint32_t words[4] = {bits, bits, bits, bits};
    write_words(ctx, words, vd, n);
}

// vf2in, vf2iz, vf2iu, vf2id: scaled, saturated, then rounded in double; raw
// integer patterns stored under the write mask only, no saturation.
void float_to_int(AllegrexContext& ctx, const Operands& op, uint32_t rounding) {
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    read_vfpu_vector(ctx, v, op.vs, op.n);
    apply_source_prefix(ctx, v, op.n, 0);
    // The five bits give a power of two: 3 gives a scale of 8, so 1.5 becomes 12 before rounding.
    const float scale = std::ldexp(1.0f, static_cast<int>((op.word >> 16) & 0x1F));
    const uint32_t d = ctx.destination_prefix();
    for (unsigned i = 0; i < op.n; ++i) {
        const uint32_t result = vfpu_float_to_int_lane(v[i], scale, rounding);
        // Bits 8 to 11 of the destination prefix mask one lane each: 0x200 leaves lane 1
        // unwritten. The source was read whole before the loop, so vd may overlap vs.
        if (((d >> (8 + i)) & 1) == 0) set_vfpu_reg_bits(ctx, vfpu_lane_index(op.vd, op.n, i), result);
    }
    // The lanes went straight to the registers and not through write_vfpu_result, so the prefixes
    // have to be dropped here; left in place, they would act on a later instruction.
    reset_vfpu_prefixes(ctx);
}

void int_to_float(AllegrexContext& ctx, const Operands& op) {
    float v[4];
    gather_vfpu_operand(ctx, v, op.vs, op.n, 0);
    // The exponent is negated here: a field of 8 gives 1/256, which turns the integer 256 into
    // 1.0.
    const float scale = std::ldexp(1.0f, -static_cast<int>((op.word >> 16) & 0x1F));
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The lanes carry integer patterns in float variables, and vfpu_bits takes the pattern back
    // out without a numeric conversion.
    for (unsigned i = 0; i < op.n; ++i)
        d[i] = vfpu_int_to_float_lane(vfpu_bits(v[i]), scale);
    write_vfpu_result(ctx, d, op.vd, op.n);
}

void arithmetic(AllegrexContext& ctx, const Operands& op) {
    float s[4], t[4];
    gather_vfpu_operand(ctx, s, op.vs, op.n, 0);
    // The last argument tells the sources apart, 0 for vs and 1 for vt, so that each gets its own
    // prefix.
    gather_vfpu_operand(ctx, t, op.vt, op.n, 1);
    const bool multiply = (op.word >> 26) == 0x19;
    // Looked at only when the opcode is not the multiply one. 0 adds, 1 subtracts and any other
    // value divides, so a further operation decoded as VArith would need its own branch here.
    const uint32_t sub = (op.word >> 23) & 7;
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < op.n; ++i) {
        if (multiply) d[i] = vfpu_lane_mul(s[i], t[i]);
        else if (sub == 0) d[i] = vfpu_lane_add(s[i], t[i]);
        else if (sub == 1) d[i] = vfpu_lane_sub(s[i], t[i]);
        else d[i] = vfpu_lane_div(s[i], t[i]);
    }
    write_vfpu_result(ctx, d, op.vd, op.n);
}

void unary_group(AllegrexContext& ctx, const Operands& op) {
    float s[4];
    gather_vfpu_operand(ctx, s, op.vs, op.n, 0);
    const uint32_t operation = (op.word >> 16) & 0x1F;
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < op.n; ++i) d[i] = vfpu_unary(operation, s[i]);
    write_vfpu_result(ctx, d, op.vd, op.n);
}

void matrix_multiply(AllegrexContext& ctx, const Operands& op) {
    float a[4][4] = {}, b[4][4] = {}, out[4][4] = {};
    read_vfpu_matrix(ctx, a, op.vs, op.n);
    read_vfpu_matrix(ctx, b, op.vt, op.n);
    // Entry [j][i] pairs a[i] with b[j]: for n = 2, out[1][0] is a[0][0]*b[1][0] +
    // a[0][1]*b[1][1]. The result is built in out and written afterwards, so vd may overlap a
    // source.
    for (unsigned j = 0; j < op.n; ++j)
        for (unsigned i = 0; i < op.n; ++i) out[j][i] = vfpu_fused_from_zero(a[i], b[j], op.n);
    write_vfpu_matrix(ctx, out, op.vd, op.n);
    reset_vfpu_prefixes(ctx);
}

// vtfm and vhtfm: plain fused rows, and a last lane that sees all three prefixes.
void transform(AllegrexContext& ctx, const Operands& op) {
    // The matrix size m, 1 to 4, comes from the opcode bits and is separate from n, the vector's
    // own size; the two differ when the last lane is implied.
    const unsigned m = ((op.word >> 23) & 3) + 1;
    float matrix[4][4] = {};
    read_vfpu_matrix(ctx, matrix, op.vs, m);
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    read_vfpu_vector(ctx, v, op.vt, m);
    // The lanes past n are cleared first and the implied 1 is set after that. With m = 4 and n =
    // 3, v[3] becomes 1; with m = 3 and n = 3, m - 1 is below n and the vector stays as read.
    for (unsigned i = op.n; i < 4; ++i) v[i] = 0.0f;
    if (m - 1 >= op.n) v[m - 1] = 1.0f;  // the homogeneous lane
    float out[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned r = 0; r + 1 < m; ++r) out[r] = vfpu_fused_from_zero(matrix[r], v, m);
    float row[4], vector[4];
    for (unsigned k = 0; k < 4; ++k) {
        row[k] = matrix[m - 1][k];
        vector[k] = v[k];
    }
    apply_source_prefix(ctx, row, 4, 0);
    apply_source_prefix(ctx, vector, 4, 1);
    // The sum covers four lanes even when m is smaller, because a source prefix can put a constant
    // into a lane that was zero.
    out[m - 1] = vfpu_fused_from_zero(row, vector, 4);
    const uint32_t d = ctx.destination_prefix();
    // Moves lane 0's mask bit and two saturation bits to lane m - 1 and drops the rest, so the
    // earlier lanes are written plainly. For m = 3, 0x101 becomes 0x410. This must happen before
    // write_vfpu_result, which takes the prefix from ctx.
    ctx.destination_prefix() = ((d & 0x100) << (m - 1)) | ((d & 3) << (2 * (m - 1)));
    write_vfpu_result(ctx, out, op.vd, m);
}

// Sets ctx.pc to the refused instruction before reporting it. The result is false so that a case
// can return the call directly; callers refuse before they write any register.
bool refuse(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word, const std::string& text) {
    ctx.pc = pc;
    runtime.unsupported(pc, word, text);
    return false;
}

}  // namespace

bool execute_vfpu_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t kind, uint32_t w, uint32_t pc) {
    const uint32_t rs = (w >> 21) & 31;
    const uint32_t rt = (w >> 16) & 31;
    const Operands op{w, vfpu_operand_size(w), w & 0x7F, (w >> 8) & 0x7F, (w >> 16) & 0x7F};
    switch (static_cast<K>(kind)) {
    case K::Mfv: {
        const uint32_t r = w & 0xFF;
        uint32_t value = 0;
        // 0 to 127 name single registers and 128 to 143 the control registers, so 130 is control
        // 2, the destination prefix that Vpfx sets. Higher numbers read as 0.
        if (r <= 127) value = vfpu_reg_bits(ctx, vfpu_single_index(r));
        else if (r <= 143) value = ctx.vfpu_control[r - 128];
        // General register 0 must stay zero, so a move to it is dropped.
        if (rt != 0) ctx.gpr[rt] = value;
        return true;
    }
    case K::Mtv: {
        const uint32_t r = w & 0xFF;
        if (r <= 127) set_vfpu_reg_bits(ctx, vfpu_single_index(r), ctx.gpr[rt]);
        else if (r <= 143) ctx.vfpu_control[r - 128] = ctx.gpr[rt];
        return true;
    }
    case K::Vpfx: {
        const uint32_t c = (w >> 24) & 3;
        // A destination prefix has 12 bits, eight for saturation and four for the mask; a source
        // prefix has 20. It is just stored here and acts on a later instruction.
        ctx.vfpu_control[c] = c == 2 ? w & 0xFFF : w & 0xFFFFF;
        return true;
    }
    case K::ViimS: {
        // The cast through int16_t keeps the sign: 0xFFFF gives -1.0. The immediate fills the low
        // half of the word, so the destination sits in the vt field.
        const uint32_t words[4] = {vfpu_bits(static_cast<float>(static_cast<int16_t>(w & 0xFFFF))), 0, 0, 0};
        write_words(ctx, words, op.vt, 1);
        return true;
    }
    case K::VfimS: {
        // half_to_float returns the bits of a float, so 0x3C00 gives 0x3F800000 and needs no
        // vfpu_bits.
        const uint32_t words[4] = {half_to_float(w & 0xFFFF), 0, 0, 0};
        write_words(ctx, words, op.vt, 1);
        return true;
    }
    case K::Vh2f: vfpu_vh2f(ctx, op.vd, op.vs, op.n); return true;
    case K::Vf2h: vfpu_vf2h(ctx, op.vd, op.vs, op.n); return true;
    case K::Vf2i: float_to_int(ctx, op, rs); return true;
    case K::Vi2f: int_to_float(ctx, op); return true;
    case K::VIntWiden: vfpu_int_widen(ctx, op.vd, op.vs, op.n, (w >> 16) & 3); return true;
    case K::VIntNarrow:
        if (rt == 28) vfpu_vi2uc(ctx, op.vd, op.vs, op.n);
        else vfpu_vi2s(ctx, op.vd, op.vs, op.n);
        return true;
    case K::Vrnd: vfpu_vrnd(ctx, op.vd, op.n, rt); return true;
    case K::Vt5650: vfpu_vt5650(ctx, op.vd, op.vs, op.n); return true;
    case K::Vmidt: vfpu_matrix_init(ctx, op.vd, op.n, kVfpuMatrixIdentity); return true;
    case K::Vmmov: vfpu_vmmov(ctx, op.vd, op.vs, op.n); return true;
    case K::VmInit: vfpu_matrix_init(ctx, op.vd, op.n, rt & 0xF); return true;
    case K::Vidt: {
        uint32_t words[4] = {0, 0, 0, 0};
        // The register number picks the row of the identity matrix: vd = 6 puts the 1.0 in lane 2
        // for a quad (6 & 3) but in lane 0 for a pair (6 & 1).
        words[op.n >= 3 ? (w & 3) : (w & 1)] = 0x3F800000;
        write_words(ctx, words, op.vd, op.n);
        return true;
    }
    case K::Vcst: fill(ctx, op.vd, op.n, kVfpuConstants[(w >> 16) & 0x1F]); return true;
    case K::Vocp: vfpu_vocp(ctx, op.vd, op.vs, op.n); return true;
    case K::VfadVavg: vfpu_vfad_vavg(ctx, op.vd, op.vs, op.n, rt == 7); return true;
    case K::Vrot: vfpu_vrot(ctx, op.vd, op.vs, op.n, (w >> 16) & 0x1F); return true;
    case K::Vtfm: transform(ctx, op); return true;
    case K::VzeroVone: fill(ctx, op.vd, op.n, (w & 0x1F0000) == 0x70000 ? 0x3F800000 : 0); return true;
    case K::VArith: arithmetic(ctx, op); return true;
    case K::Vscl: vfpu_vscl(ctx, op.vd, op.vs, op.vt, op.n); return true;
    case K::Vdot: vfpu_vdot(ctx, op.vd, op.vs, op.vt, op.n); return true;
    case K::Vhdp: vfpu_vhdp(ctx, op.vd, op.vs, op.vt, op.n); return true;
    case K::Vcmp: vfpu_vcmp(ctx, op.vs, op.vt, op.n, w & 15); return true;
    case K::VminVmax: vfpu_vmin_vmax(ctx, op.vd, op.vs, op.vt, op.n, ((w >> 23) & 7) == 3); return true;
    case K::VCompareSet: vfpu_vscmp_vsge_vslt(ctx, op.vd, op.vs, op.vt, op.n, (w >> 23) & 7); return true;
    case K::Vcmov: vfpu_vcmov(ctx, op.vd, op.vs, op.n, (w >> 16) & 7, ((w >> 19) & 1) != 0); return true;
    case K::VUnary: unary_group(ctx, op); return true;
    case K::Vmmul: matrix_multiply(ctx, op); return true;
    case K::Vmscl: vfpu_vmscl(ctx, op.vd, op.vs, op.vt, op.n); return true;
    case K::VcrspVqmul: vfpu_vcrsp_vqmul(ctx, op.vd, op.vs, op.vt, op.n); return true;
    case K::VcrsT: {
        float s[4], t[4];
        // The size is fixed at 3 whatever op.n says. Each lane is a single product, half of a
        // cross product's term: (1, 2, 3) and (4, 5, 6) give 12, 12 and 5.
        gather_vfpu_operand(ctx, s, op.vs, 3, 0);
        gather_vfpu_operand(ctx, t, op.vt, 3, 1);
        const float d[4] = {vfpu_lane_mul(s[1], t[2]), vfpu_lane_mul(s[2], t[0]), vfpu_lane_mul(s[0], t[1]), 0.0f};
        write_vfpu_result(ctx, d, op.vd, 3);
        return true;
    }
    case K::LvS: {
        const uint32_t value = guest_access::load32(runtime.view, vfpu_address(ctx, w));
        // The register number is split: bits 16 to 20 are its low five bits and the word's two
        // lowest bits its top two, so 5 and 2 make 69.
        set_vfpu_reg_bits(ctx, vfpu_single_index(((w >> 16) & 0x1F) | ((w & 3) << 5)), value);
        return true;
    }
    case K::SvS:
        guest_access::store32(runtime.view, vfpu_address(ctx, w),
                              vfpu_reg_bits(ctx, vfpu_single_index(((w >> 16) & 0x1F) | ((w & 3) << 5))));
        return true;
    case K::LvQ: {
        const uint32_t a = vfpu_address(ctx, w);
        float lanes[4];
        // All four words are loaded before any lane is written.
        for (unsigned i = 0; i < 4; ++i) lanes[i] = vfpu_float(guest_access::load32(runtime.view, a + 4 * i));
        // A quad takes just bit 0 of the word as the register number's bit 5; bit 1 is not part of
        // it.
        write_vfpu_vector(ctx, lanes, ((w >> 16) & 0x1F) | ((w & 1) << 5), 4);
        return true;
    }
    case K::SvQ: {
        const uint32_t a = vfpu_address(ctx, w);
        float lanes[4];
        read_vfpu_vector(ctx, lanes, ((w >> 16) & 0x1F) | ((w & 1) << 5), 4);
        for (unsigned i = 0; i < 4; ++i) guest_access::store32(runtime.view, a + 4 * i, vfpu_bits(lanes[i]));
        return true;
    }
    case K::Vsgn: {
        float s[4];
        gather_vfpu_operand(ctx, s, op.vs, op.n, 0);
        float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (unsigned i = 0; i < op.n; ++i) d[i] = vfpu_sign_lane(s[i]);
        write_vfpu_result(ctx, d, op.vd, op.n);
        return true;
    }
    case K::Vsocp: {
        // The result has twice the source's lanes, so anything above a pair would not fit in four.
        if (op.n >= 3) return refuse(runtime, ctx, pc, w, "vsocp with triple/quad source");
        float s[4];
        gather_vfpu_operand(ctx, s, op.vs, op.n, 0);
        const float d[4] = {vfpu_clamp_unit(1.0f - s[0]), vfpu_clamp_unit(s[0]), vfpu_clamp_unit(1.0f - s[1]),
                            vfpu_clamp_unit(s[1])};
        write_vfpu_result(ctx, d, op.vd, 2 * op.n);
        return true;
    }
    case K::Vbfy1: {
        // The lanes are combined in pairs, so the source must be a pair or a quad; a first pair of
        // 5 and 3 gives 8 and 2.
        if (op.n == 1 || op.n == 3) return refuse(runtime, ctx, pc, w, "vbfy1 with single/triple source");
        float s[4];
        gather_vfpu_operand(ctx, s, op.vs, op.n, 0);
        const float d[4] = {vfpu_lane_add(s[0], s[1]), vfpu_lane_sub(s[0], s[1]), vfpu_lane_add(s[2], s[3]),
                            vfpu_lane_sub(s[2], s[3])};
        write_vfpu_result(ctx, d, op.vd, op.n);
        return true;
    }
    case K::Vflush:
        // Words from 0xFFFF0000 up are accepted but do nothing; lower ones drop the pending
        // prefixes.
        if (w <= 0xFFFEFFFF) reset_vfpu_prefixes(ctx);
        return true;
    default:
        // A kind without a case above is reported here and not skipped silently; w is decoded
        // again just to get its name for the message.
        return refuse(runtime, ctx, pc, w, decode_allegrex(w).mnemonic + " not interpreted");
    }
}

}  // namespace corvane
