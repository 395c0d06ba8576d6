// VFPU instructions. Operand fields are decoded here, at translation time,
// exactly as the interpreter's VFPU path decodes them at run time. Bit moves and
// constants are written inline; the common arithmetic is inline too, through the
// same inline lane and sum functions of the runtime that the interpreter runs, so
// both compute from one definition; the rest calls the shared support routines.
// Where the fast form knows the prefix words (vfpu_prefix_flow.h), their run-time
// test and the stores of a reset they already hold are left out.

#include "tools/translator/vfpu_translation.h"

#include <bit>
#include <functional>
#include <string>

#include "runtime/fpu.h"
#include "runtime/vfpu_matrix.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

VfpuPrefixState prefix_state = VfpuPrefixState::unknown();

// Whether a prefix word is known to hold a value other than a reset's: the run-time
// test of the reset prefixes would then always fail.
bool known_not_reset(unsigned c) { return prefix_state.known(c) && !prefix_state.is_reset(c); }

// The stores of a reset for the prefix words not already known to hold its values.
std::string reset_unknown_prefixes() {
    static const char* const kStores[3] = {"ctx.vfpu_control[0] = 0xE4u; ", "ctx.vfpu_control[1] = 0xE4u; ",
                                           "ctx.vfpu_control[2] = 0u; "};
    std::string t;
    for (unsigned c = 0; c < 3; ++c)
        if (!prefix_state.is_reset(c)) t += kStores[c];
    return t;
}

// All three prefix words known, and not all at a reset's values: the operations below then
// apply them at translation time.
bool prefixes_known_not_reset() {
    return prefix_state.known(0) && prefix_state.known(1) && prefix_state.known(2) && !prefix_state.all_reset();
}

std::string float_of_bits(const std::string& bits) { return "std::bit_cast<float>(" + bits + ")"; }

std::string u(uint32_t value) { return std::to_string(value) + "u"; }

// The constant lanes written through the destination prefix, as write_vfpu_result takes them.
std::string write_constants(const uint32_t words[4], uint32_t vd, unsigned n) {
    if (prefix_state.all_reset()) {
        // No saturation, no mask, nothing to reset: the words themselves.
        std::string t;
        for (unsigned i = 0; i < n && i < 4; ++i)
            t += "cg::set_vbits(ctx, " + std::to_string(corvane::vfpu_lane_index(vd, n, i)) + ", " +
                 hex_literal(words[i]) + "); ";
        return t;
    }
    std::string t = "{ const uint32_t w[4] = {";
    for (unsigned i = 0; i < 4; ++i) t += (i ? ", " : "") + hex_literal(words[i]);
    t += "}; float l[4]; std::memcpy(l, w, sizeof l); ::corvane::write_vfpu_result(ctx, l, " + u(vd) + ", " +
         u(n) + "); }";
    return t;
}

std::string fill(uint32_t bits, uint32_t vd, unsigned n) {
    const uint32_t words[4] = {bits, bits, bits, bits};
    return write_constants(words, vd, n);
}

// A support routine of the runtime by name, with the context first.
std::string call(const char* routine, const std::string& arguments) {
    return std::string("::corvane::") + routine + "(ctx, " + arguments + ");";
}

// The interpreter's own VFPU path for this word; a refused word has set ctx.pc and been reported.
std::string interpreted(const corvane::DecodedInstruction& insn, uint32_t address) {
    return "if (!::corvane::execute_translated_vfpu(runtime, ctx, " + u(static_cast<uint32_t>(insn.kind_value())) + ", " +
           hex_literal(insn.word) + ", " + hex_literal(address) + ")) CG_LEAVE";
}

// Lane i of the n-lane source r under the known prefix word p, as the runtime's prefix
// rule takes it: a swizzle of the n lanes (+0.0 beyond them), the absolute value or a
// constant, then the negation, all on the bit pattern.
std::string prefixed_lane(uint32_t p, uint32_t r, unsigned n, unsigned i) {
    const unsigned swizzle = (p >> (2 * i)) & 3;
    const bool absolute = ((p >> (8 + i)) & 1) != 0;
    const uint32_t negate = ((p >> (16 + i)) & 1) != 0 ? 0x80000000u : 0u;
    if (((p >> (12 + i)) & 1) != 0)
        return float_of_bits(hex_literal(corvane::kVfpuPrefixConstants[swizzle + 4 * (absolute ? 1 : 0)] ^ negate));
    if (swizzle >= n) return float_of_bits(hex_literal(negate));
    std::string bits = "cg::vbits(ctx, " + std::to_string(corvane::vfpu_lane_index(r, n, swizzle)) + ")";
    if (absolute) bits = "(" + bits + " & 0x7FFFFFFFu)";
    if (negate != 0) bits = "(" + bits + " ^ 0x80000000u)";
    return float_of_bits(bits);
}

// Results d0 to d(n-1) written through the known destination prefix p, as write_vfpu_result
// does: every lane saturated by its mode, then the unmasked lanes stored; no reset.
std::string write_saturated_masked(uint32_t p, uint32_t vd, unsigned n) {
    std::string t;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned mode = (p >> (2 * i)) & 3;
        const std::string d = "d" + std::to_string(i);
        t += "const float o" + std::to_string(i) + " = " +
             (mode == 1 || mode == 3 ? "::corvane::vfpu_saturate(" + d + ", " + u(mode) + ")" : d) + "; ";
    }
    for (unsigned i = 0; i < n; ++i)
        if (((p >> (8 + i)) & 1) == 0)
            t += "cg::set_vfloat(ctx, " + std::to_string(corvane::vfpu_lane_index(vd, n, i)) + ", o" +
                 std::to_string(i) + "); ";
    return t;
}

// The same, then the reset.
std::string write_prefixed(uint32_t p, uint32_t vd, unsigned n) {
    return write_saturated_masked(p, vd, n) + reset_unknown_prefixes();
}

// The first element of quad r when its lanes are four consecutive elements (a column
// from row 0), else -1. Two such quads are the same four elements or share none.
int consecutive_quad(uint32_t r) {
    const unsigned first = corvane::vfpu_lane_index(r, 4, 0);
    for (unsigned i = 1; i < 4; ++i)
        if (corvane::vfpu_lane_index(r, 4, i) != first + i) return -1;
    return static_cast<int>(first);
}

// The operations below are written inline for the prefixes a reset leaves (checked at run
// time; any other prefix takes the interpreter's path), with the interpreter's steps: every
// source lane is read before any result lane is written, and the prefixes are reset after.
std::string lane(uint32_t r, unsigned n, unsigned i) {
    return "cg::vfloat(ctx, " + std::to_string(corvane::vfpu_lane_index(r, n, i)) + ")";
}

std::string inline_or_interpreted(const std::string& body, const corvane::DecodedInstruction& insn,
                                  uint32_t address) {
    if (prefix_state.all_reset()) return "{ " + body + "}";
    if (known_not_reset(0) || known_not_reset(1) || known_not_reset(2)) return interpreted(insn, address);
    return "if (cg::vfpu_prefixes_identity(ctx)) { " + body + "cg::reset_vfpu_prefixes(ctx); } else { " +
           interpreted(insn, address) + " }";
}

// Results d0 to d(n-1), written to the n lanes of vd: a quad of consecutive elements in one
// store, which a later quad load of them takes straight from the store.
std::string write_lanes(uint32_t vd, unsigned n) {
    const int first = n == 4 ? consecutive_quad(vd) : -1;
    if (first >= 0)
        return "{ const float o[4] = {d0, d1, d2, d3}; std::memcpy(&ctx.vfpu[" + std::to_string(first) +
               "], o, 16); } ";
    std::string t;
    for (unsigned i = 0; i < n; ++i)
        t += "cg::set_vfloat(ctx, " + std::to_string(corvane::vfpu_lane_index(vd, n, i)) + ", d" + std::to_string(i) +
             "); ";
    return t;
}

// A quad source of the four-lane form: the context's consecutive elements in place, or a
// local array of the lanes (declared in text, so read before anything is written).
std::string quad_source(const std::string& name, uint32_t r, std::string& text) {
    const int first = consecutive_quad(r);
    if (first >= 0) return "&ctx.vfpu[" + std::to_string(first) + "]";
    text += "const float " + name + "[4] = {" + lane(r, 4, 0) + ", " + lane(r, 4, 1) + ", " + lane(r, 4, 2) + ", " +
            lane(r, 4, 3) + "}; ";
    return name;
}

// A quad of one lane operation through the runtime's four-lane form, written to vd: in
// place when vd's lanes are consecutive (the form loads both sources before it stores),
// else through a local array. t is the text of the second source (a pointer or array).
std::string quad(const char* op, uint32_t vd, const std::string& s, const std::string& t, std::string text) {
    const int first = consecutive_quad(vd);
    const std::string call = "::corvane::vfpu_lanes4<::corvane::VfpuLaneOp::" + std::string(op) + ">(" + s + ", " + t;
    if (first >= 0) return text + call + ", &ctx.vfpu[" + std::to_string(first) + "]); ";
    text += "float qd[4]; " + call + ", qd); ";
    for (unsigned i = 0; i < 4; ++i) text += "const float d" + std::to_string(i) + " = qd[" + std::to_string(i) + "]; ";
    return text + write_lanes(vd, 4);
}

// The unary group (vmov, vabs, vneg, vrcp, vsin, ...): the runtime's lane function of the
// operation on each source lane, through the destination prefix. It reads the source and
// destination prefixes only. Under known prefixes other than a reset's, the prefixes are
// applied here for the bit operations (vmov, vabs, vneg); the others then take the
// interpreter's path, so that no prefixed lane reaches an arithmetic or library function
// in a form the host compiler could rearrange. Under unknown prefixes the reset values
// are tested at run time. vmov of reset prefixes is n bit copies, all read before any
// is written.
std::string unary_group(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs,
                        unsigned n) {
    const uint32_t operation = (insn.word >> 16) & 0x1F;
    const auto result = [&](unsigned i) {
        const std::string s = "s" + std::to_string(i);
        return operation == 0 ? s : "::corvane::vfpu_unary(" + u(operation) + ", " + s + ")";
    };
    const bool both_known = prefix_state.known(0) && prefix_state.known(2);
    if (both_known && (known_not_reset(0) || known_not_reset(2))) {
        if (operation > 2) return interpreted(insn, address);
        std::string t = "{ ";
        for (unsigned i = 0; i < n; ++i)
            t += "const float s" + std::to_string(i) + " = " + prefixed_lane(prefix_state.value[0], vs, n, i) + "; ";
        for (unsigned i = 0; i < n; ++i) t += "const float d" + std::to_string(i) + " = " + result(i) + "; ";
        return t + write_prefixed(prefix_state.value[2], vd, n) + "}";
    }
    if (known_not_reset(0) || known_not_reset(2)) return interpreted(insn, address);
    const bool known = prefix_state.is_reset(0) && prefix_state.is_reset(2);
    std::string t = known ? "{ " : "if (ctx.vfpu_control[0] == 0xE4u && ctx.vfpu_control[2] == 0u) { ";
    const int from = n == 4 ? consecutive_quad(vs) : -1, to = n == 4 ? consecutive_quad(vd) : -1;
    if (operation != 0) {
        for (unsigned i = 0; i < n; ++i) t += "const float s" + std::to_string(i) + " = " + lane(vs, n, i) + "; ";
        for (unsigned i = 0; i < n; ++i) t += "const float d" + std::to_string(i) + " = " + result(i) + "; ";
        t += write_lanes(vd, n);
    } else if (from >= 0 && to >= 0) {
        // Four consecutive elements to four: the same ones or none in common.
        if (from != to)
            t += "std::memcpy(&ctx.vfpu[" + std::to_string(to) + "], &ctx.vfpu[" + std::to_string(from) + "], 16); ";
    } else {
        for (unsigned i = 0; i < n; ++i)
            t += "const uint32_t m" + std::to_string(i) + " = cg::vbits(ctx, " +
                 std::to_string(corvane::vfpu_lane_index(vs, n, i)) + "); ";
        for (unsigned i = 0; i < n; ++i)
            t += "cg::set_vbits(ctx, " + std::to_string(corvane::vfpu_lane_index(vd, n, i)) + ", m" +
                 std::to_string(i) + "); ";
    }
    if (known) return t + reset_unknown_prefixes() + "}";
    t += "ctx.vfpu_control[0] = 0xE4u; ctx.vfpu_control[1] = 0xE4u; ctx.vfpu_control[2] = 0u; } else { " +
         interpreted(insn, address) + " }";
    return t;
}

// Source lanes s0 to s(n-1) of the n-lane vector r as floats.
std::string source_lanes(uint32_t r, unsigned n, const char* name = "s") {
    std::string t;
    for (unsigned i = 0; i < n; ++i)
        t += std::string("const float ") + name + std::to_string(i) + " = " + lane(r, n, i) + "; ";
    return t;
}

// Results d0 to d(count-1) from the text of each.
std::string results(unsigned count, const std::function<std::string(unsigned)>& result) {
    std::string t;
    for (unsigned i = 0; i < count; ++i) t += "const float d" + std::to_string(i) + " = " + result(i) + "; ";
    return t;
}

// vf2in, vf2iz, vf2iu, vf2id and vi2f under the reset prefixes, through the runtime's lane functions.
std::string float_to_int(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs,
                         unsigned n) {
    const uint32_t imm = (insn.word >> 16) & 0x1F, rounding = (insn.word >> 21) & 31;
    const std::string scale = float_of_bits(hex_literal((127 + imm) << 23));
    std::string t = source_lanes(vs, n);
    for (unsigned i = 0; i < n; ++i)
        t += "const uint32_t d" + std::to_string(i) + " = ::corvane::vfpu_float_to_int_lane(s" + std::to_string(i) +
             ", " + scale + ", " + u(rounding) + "); ";
    // Raw integer patterns: no saturation.
    for (unsigned i = 0; i < n; ++i)
        t += "cg::set_vbits(ctx, " + std::to_string(corvane::vfpu_lane_index(vd, n, i)) + ", d" + std::to_string(i) +
             "); ";
    return inline_or_interpreted(t, insn, address);
}

std::string int_to_float(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs,
                         unsigned n) {
    const uint32_t imm = (insn.word >> 16) & 0x1F;
    const std::string scale = float_of_bits(hex_literal((127 - imm) << 23));
    std::string t;
    for (unsigned i = 0; i < n; ++i)
        t += "const uint32_t s" + std::to_string(i) + " = cg::vbits(ctx, " +
             std::to_string(corvane::vfpu_lane_index(vs, n, i)) + "); ";
    t += results(n, [&](unsigned i) {
        return "::corvane::vfpu_int_to_float_lane(s" + std::to_string(i) + ", " + scale + ")";
    });
    return inline_or_interpreted(t + write_lanes(vd, n), insn, address);
}

// vsgn, vcrs.t, vsocp and vbfy1 under the reset prefixes, with the interpreter's lanes; the
// sizes the interpreter refuses take its path.
std::string small_vector_op(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs,
                            uint32_t vt, unsigned n) {
    std::string t;
    unsigned written = n;
    switch (insn.kind_value()) {
    case K::Vsgn:
        t = source_lanes(vs, n) + results(n, [](unsigned i) {
                return "::corvane::vfpu_sign_lane(s" + std::to_string(i) + ")";
            });
        break;
    case K::VcrsT:
        // s1 t2, s2 t0, s0 t1 of the triples, whatever the word's size.
        t = source_lanes(vs, 3) + source_lanes(vt, 3, "t") +
            "const float d0 = ::corvane::vfpu_lane_mul(s1, t2); const float d1 = ::corvane::vfpu_lane_mul(s2, t0); "
            "const float d2 = ::corvane::vfpu_lane_mul(s0, t1); ";
        written = 3;
        break;
    case K::Vsocp:
        if (n >= 3) return interpreted(insn, address);
        t = source_lanes(vs, n) +
            "const float d0 = ::corvane::vfpu_clamp_unit(1.0f - s0); const float d1 = ::corvane::vfpu_clamp_unit(s0); ";
        if (n == 2)
            t += "const float d2 = ::corvane::vfpu_clamp_unit(1.0f - s1); const float d3 = ::corvane::vfpu_clamp_unit(s1); ";
        written = 2 * n;
        break;
    default:  // vbfy1
        if (n == 1 || n == 3) return interpreted(insn, address);
        t = source_lanes(vs, n) + "const float d0 = ::corvane::vfpu_lane_add(s0, s1); const float d1 = "
                                  "::corvane::vfpu_lane_sub(s0, s1); ";
        if (n == 4)
            t += "const float d2 = ::corvane::vfpu_lane_add(s2, s3); const float d3 = ::corvane::vfpu_lane_sub(s2, s3); ";
        break;
    }
    return inline_or_interpreted(t + write_lanes(vd, written), insn, address);
}

// vadd, vsub, vdiv and vmul.
std::string arithmetic(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs, uint32_t vt,
                       unsigned n) {
    const uint32_t w = insn.word;
    const bool multiply = (w >> 26) == 0x19;
    const uint32_t sub = (w >> 23) & 7;
    const char* op = multiply ? "mul" : sub == 0 ? "add" : sub == 1 ? "sub" : "div";
    if (prefixes_known_not_reset()) {
        std::string t = "{ ";
        for (unsigned i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            t += "const float s" + k + " = " + prefixed_lane(prefix_state.value[0], vs, n, i) + "; const float t" + k +
                 " = " + prefixed_lane(prefix_state.value[1], vt, n, i) + "; ";
        }
        for (unsigned i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            t += "const float d" + k + " = ::corvane::vfpu_lane_" + op + "(s" + k + ", t" + k + "); ";
        }
        return t + write_prefixed(prefix_state.value[2], vd, n) + "}";
    }
    if (n == 4) {
        std::string text;
        const std::string s = quad_source("qs", vs, text);
        const std::string t = quad_source("qt", vt, text);
        return inline_or_interpreted(quad(op, vd, s, t, text), insn, address);
    }
    std::string t;
    for (unsigned i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        t += "const float s" + k + " = " + lane(vs, n, i) + "; const float t" + k + " = " + lane(vt, n, i) + "; ";
    }
    for (unsigned i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        t += "const float d" + k + " = ::corvane::vfpu_lane_" + op + "(s" + k + ", t" + k + "); ";
    }
    return inline_or_interpreted(t + write_lanes(vd, n), insn, address);
}

// vscl: every lane times the scalar vt.
std::string scale(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs, uint32_t vt,
                  unsigned n) {
    if (prefixes_known_not_reset()) {
        // The target prefix's swizzle is not used: each lane takes the scalar, or a constant,
        // under its own absolute and negate bits.
        const uint32_t tp = prefix_state.value[1];
        std::string t = "{ const uint32_t tb = cg::vbits(ctx, " + std::to_string(corvane::vfpu_lane_index(vt, 1, 0)) + "); ";
        for (unsigned i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            const bool absolute = ((tp >> (8 + i)) & 1) != 0;
            const uint32_t negate = ((tp >> (16 + i)) & 1) != 0 ? 0x80000000u : 0u;
            std::string bits;
            if (((tp >> (12 + i)) & 1) != 0) {
                bits = hex_literal(corvane::kVfpuPrefixConstants[4 * (absolute ? 1 : 0)] ^ negate);
            } else {
                bits = absolute ? "(tb & 0x7FFFFFFFu)" : "tb";
                if (negate != 0) bits = "(" + bits + " ^ 0x80000000u)";
            }
            t += "const float s" + k + " = " + prefixed_lane(prefix_state.value[0], vs, n, i) + "; const float t" + k +
                 " = " + float_of_bits(bits) + "; ";
        }
        for (unsigned i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            t += "const float d" + k + " = ::corvane::vfpu_lane_mul(s" + k + ", t" + k + "); ";
        }
        return t + write_prefixed(prefix_state.value[2], vd, n) + "}";
    }
    if (n == 4) {
        std::string text = "const float t = " + lane(vt, 1, 0) + "; const float qt[4] = {t, t, t, t}; ";
        const std::string s = quad_source("qs", vs, text);
        return inline_or_interpreted(quad("mul", vd, s, "qt", text), insn, address);
    }
    std::string t = "const float t = " + lane(vt, 1, 0) + "; ";
    for (unsigned i = 0; i < n; ++i)
        t += "const float s" + std::to_string(i) + " = " + lane(vs, n, i) + "; ";
    for (unsigned i = 0; i < n; ++i)
        t += "const float d" + std::to_string(i) + " = ::corvane::vfpu_lane_mul(s" + std::to_string(i) + ", t); ";
    return inline_or_interpreted(t + write_lanes(vd, n), insn, address);
}

// A 4-lane array of the given lane texts, "0.0f" past them.
std::string lane_array(const std::string& name, const std::string lanes[], unsigned count) {
    std::string t = "const float " + name + "[4] = {";
    for (unsigned i = 0; i < 4; ++i) t += (i ? ", " : "") + (i < count ? lanes[i] : std::string("0.0f"));
    return t + "}; ";
}

// vdot: the runtime's dot product (its mode and exact sum) of the zero-padded lanes.
std::string dot(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs, uint32_t vt,
                unsigned n) {
    if (prefixes_known_not_reset()) {
        // The 4-lane form of each prefix over the zero-padded lanes, as the runtime's vdot takes it.
        std::string a[4], b[4];
        for (unsigned i = 0; i < 4; ++i) {
            a[i] = prefixed_lane(prefix_state.value[0], vs, n, i);
            b[i] = prefixed_lane(prefix_state.value[1], vt, n, i);
        }
        return "{ " + lane_array("a", a, 4) + lane_array("b", b, 4) + "const float d0 = ::corvane::vfpu_dot(a, b, " +
               u(n) + "); " + write_prefixed(prefix_state.value[2], vd, 1) + "}";
    }
    std::string a[4], b[4];
    for (unsigned i = 0; i < n; ++i) {
        a[i] = lane(vs, n, i);
        b[i] = lane(vt, n, i);
    }
    const std::string t =
        lane_array("a", a, n) + lane_array("b", b, n) + "const float d0 = ::corvane::vfpu_dot(a, b, " + u(n) + "); ";
    return inline_or_interpreted(t + write_lanes(vd, 1), insn, address);
}

// An operation that reads the prefix words below reads (2: source and target, 3: all three) and
// resets all three. body(p) is its text for the prefix values p, applied at translation time,
// without the reset. Where every word it reads is known, that of the known values; where none is
// known to hold anything but a reset's values, that of a reset's under the run-time test of them;
// else, and where the test fails, the runtime's routine, which applies any prefix.
std::string resolved_or_routine(unsigned reads, const std::function<std::string(const uint32_t[3])>& body,
                                const std::string& routine) {
    bool all_known = true;
    for (unsigned c = 0; c < reads; ++c) all_known = all_known && prefix_state.known(c);
    if (all_known) return "{ " + body(prefix_state.value) + reset_unknown_prefixes() + "}";
    for (unsigned c = 0; c < reads; ++c)
        if (known_not_reset(c)) return routine;
    static const uint32_t kReset[3] = {corvane::kVfpuIdentityPrefix, corvane::kVfpuIdentityPrefix, 0};
    const std::string test =
        reads > 2 ? "cg::vfpu_prefixes_identity(ctx)" : "ctx.vfpu_control[0] == 0xE4u && ctx.vfpu_control[1] == 0xE4u";
    return "if (" + test + ") { " + body(kReset) + "cg::reset_vfpu_prefixes(ctx); } else { " + routine + " }";
}

// Results d0 to d(n-1) through the destination prefix p: straight stores for a reset's.
std::string write_through(uint32_t p, uint32_t vd, unsigned n) {
    return p == 0 ? write_lanes(vd, n) : write_saturated_masked(p, vd, n);
}

// vcmp: each lane's condition into the condition word. It reads the source and target
// prefixes only; the conditions from 8 on test the source alone, and 0 and 4 neither.
std::string compare(uint32_t vs, uint32_t vt, unsigned n, unsigned condition) {
    const auto body = [&](const uint32_t p[3]) {
        const bool reads_s = condition != 0 && condition != 4, reads_t = reads_s && condition < 8;
        std::string t = "uint32_t m = 0u; ";
        for (unsigned i = 0; i < n; ++i) {
            const std::string a = reads_s ? prefixed_lane(p[0], vs, n, i) : "0.0f";
            const std::string b = reads_t ? prefixed_lane(p[1], vt, n, i) : "0.0f";
            t += "if (::corvane::vfpu_compare_lane(" + u(condition) + ", " + a + ", " + b + ")) m |= " +
                 u(1u << i) + "; ";
        }
        return t + "ctx.vfpu_condition() = ::corvane::vfpu_compare_condition(ctx.vfpu_condition(), m, " + u(n) +
               "); ";
    };
    return resolved_or_routine(2, body, call("vfpu_vcmp", u(vs) + ", " + u(vt) + ", " + u(n) + ", " + u(condition)));
}

// vmin and vmax: each lane the runtime's selection of the prefixed lanes.
std::string min_max(uint32_t vd, uint32_t vs, uint32_t vt, unsigned n, bool maximum) {
    const auto body = [&](const uint32_t p[3]) {
        std::string t;
        for (unsigned i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            if (corvane::vfpu_prefix_reads_past(p[0], i, n) || corvane::vfpu_prefix_reads_past(p[1], i, n)) {
                t += "const float d" + k + " = 0.0f; ";
                continue;
            }
            t += "const float d" + k + " = ::corvane::vfpu_min_max_lane(" + (maximum ? "true" : "false") + ", " +
                 prefixed_lane(p[0], vs, n, i) + ", " + prefixed_lane(p[1], vt, n, i) + "); ";
        }
        return t + write_through(p[2], vd, n);
    };
    return resolved_or_routine(3, body,
                               call("vfpu_vmin_vmax", u(vd) + ", " + u(vs) + ", " + u(vt) + ", " + u(n) +
                                                          (maximum ? ", true" : ", false")));
}

// vhdp: the runtime's dot product of the zero-padded 4-lane forms of the prefixes, the
// source's lane n - 1 replaced by the constant 1 (1/3 with its abs bit).
std::string homogeneous_dot(uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    const auto body = [&](const uint32_t p[3]) {
        const unsigned last = n - 1;
        const uint32_t source = (p[0] & ~(3u << (2 * last))) | (1u << (2 * last)) | (1u << (12 + last));
        std::string a[4], b[4];
        for (unsigned i = 0; i < 4; ++i) {
            a[i] = prefixed_lane(source, vs, n, i);
            b[i] = prefixed_lane(p[1], vt, n, i);
        }
        return lane_array("a", a, 4) + lane_array("b", b, 4) +
               "const float d0 = ::corvane::vfpu_homogeneous_dot(a, b, " + u(n) + "); " + write_through(p[2], vd, 1);
    };
    return resolved_or_routine(3, body,
                               call("vfpu_vhdp", u(vd) + ", " + u(vs) + ", " + u(vt) + ", " + u(n)));
}

// Element of lane k of vector i of the n x n matrix r.
std::string element(uint32_t r, unsigned n, unsigned i, unsigned k) {
    return "cg::vfloat(ctx, " + std::to_string(corvane::vfpu_matrix_index(r, n, i, k)) + ")";
}

// vtfm and vhtfm: each row the runtime's fused sum from +0; the last row over all four
// lanes, as the interpreter takes it (lanes past the matrix are 0).
std::string transform(const corvane::DecodedInstruction& insn, uint32_t address, uint32_t vd, uint32_t vs,
                      uint32_t vt, unsigned n) {
    const unsigned m = ((insn.word >> 23) & 3) + 1;
    std::string v[4];
    for (unsigned k = 0; k < m; ++k) v[k] = k < n ? lane(vt, m, k) : std::string("0.0f");
    if (m - 1 >= n) v[m - 1] = "1.0f";  // the homogeneous lane
    std::string t = lane_array("v", v, m);
    for (unsigned r = 0; r < m; ++r) {
        std::string row[4];
        for (unsigned k = 0; k < m; ++k) row[k] = element(vs, m, r, k);
        const std::string name = "m" + std::to_string(r);
        t += lane_array(name, row, m);
        t += "const float d" + std::to_string(r) + " = ::corvane::vfpu_fused_from_zero(" + name + ", v, " +
             u(r + 1 < m ? m : 4) + "); ";
    }
    return inline_or_interpreted(t + write_lanes(vd, m), insn, address);
}

// vmmul: lane i of result vector j is the fused sum from +0 of vector i of vs and vector j
// of vt. It reads no prefix and writes through none, so it is inline whatever they hold;
// every element is read before any is written, and the prefixes are reset after.
std::string matrix_multiply(uint32_t vd, uint32_t vs, uint32_t vt, unsigned n) {
    std::string t = "{ ";
    for (unsigned i = 0; i < n; ++i) {
        std::string a[4], b[4];
        for (unsigned k = 0; k < n; ++k) {
            a[k] = element(vs, n, i, k);
            b[k] = element(vt, n, i, k);
        }
        t += lane_array("a" + std::to_string(i), a, n) + lane_array("b" + std::to_string(i), b, n);
    }
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i)
            t += "const float o" + std::to_string(j) + std::to_string(i) + " = ::corvane::vfpu_fused_from_zero(a" +
                 std::to_string(i) + ", b" + std::to_string(j) + ", " + u(n) + "); ";
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i)
            t += "cg::set_vfloat(ctx, " + std::to_string(corvane::vfpu_matrix_index(vd, n, j, i)) + ", o" +
                 std::to_string(j) + std::to_string(i) + "); ";
    return t + reset_unknown_prefixes() + "}";
}

}  // namespace

void set_vfpu_prefix_state(const VfpuPrefixState& state) { prefix_state = state; }

bool translate_vfpu_instruction(const corvane::DecodedInstruction& insn, uint32_t address, InstructionCode& code) {
    const uint32_t w = insn.word;
    const unsigned n = corvane::vfpu_operand_size(w);
    const uint32_t vd = w & 0x7F, vs = (w >> 8) & 0x7F, vt = (w >> 16) & 0x7F;
    const uint32_t rt = (w >> 16) & 31;
    const std::string d = u(vd), s = u(vs), t = u(vt), size = u(n);
    std::string& out = code.text;
    switch (insn.kind_value()) {
    // Moves between general registers and VFPU registers or control words carry bits.
    case K::Mfv: {
        const uint32_t r = w & 0xFF;
        std::string value = "0u";
        if (r <= 127) value = "cg::vbits(ctx, " + std::to_string(corvane::vfpu_single_index(r)) + ")";
        else if (r <= 143) value = "ctx.vfpu_control[" + std::to_string(r - 128) + "]";
        out = set_gpr(rt, value);
        return true;
    }
    case K::Mtv: {
        const uint32_t r = w & 0xFF;
        if (r <= 127) out = "cg::set_vbits(ctx, " + std::to_string(corvane::vfpu_single_index(r)) + ", " + gpr(rt) + ");";
        else if (r <= 143) out = "ctx.vfpu_control[" + std::to_string(r - 128) + "] = " + gpr(rt) + ";";
        return true;
    }
    case K::Vpfx: {
        const uint32_t c = (w >> 24) & 3;
        out = "ctx.vfpu_control[" + std::to_string(c) + "] = " + hex_literal(c == 2 ? w & 0xFFF : w & 0xFFFFF) + ";";
        return true;
    }
    case K::Vflush:
        out = w <= 0xFFFEFFFF ? reset_unknown_prefixes() : "";
        return true;

    // Constants, converted at translation time, written through the destination prefix.
    case K::ViimS: {
        const uint32_t words[4] = {std::bit_cast<uint32_t>(static_cast<float>(static_cast<int16_t>(w & 0xFFFF))), 0, 0, 0};
        out = write_constants(words, vt, 1);
        return true;
    }
    case K::VfimS: {
        const uint32_t words[4] = {corvane::half_to_float(w & 0xFFFF), 0, 0, 0};
        out = write_constants(words, vt, 1);
        return true;
    }
    case K::Vidt: {
        uint32_t words[4] = {0, 0, 0, 0};
        words[n >= 3 ? (w & 3) : (w & 1)] = 0x3F800000;
        out = write_constants(words, vd, n);
        return true;
    }
    case K::Vcst: out = fill(corvane::kVfpuConstants[(w >> 16) & 0x1F], vd, n); return true;
    case K::VzeroVone: out = fill((w & 0x1F0000) == 0x70000 ? 0x3F800000 : 0, vd, n); return true;

    // The shared support routines, with the arguments the interpreter passes.
    case K::Vh2f: out = call("vfpu_vh2f", d + ", " + s + ", " + size); return true;
    case K::Vf2h: out = call("vfpu_vf2h", d + ", " + s + ", " + size); return true;
    case K::VIntWiden: out = call("vfpu_int_widen", d + ", " + s + ", " + size + ", " + u((w >> 16) & 3)); return true;
    case K::VIntNarrow: out = call(rt == 28 ? "vfpu_vi2uc" : "vfpu_vi2s", d + ", " + s + ", " + size); return true;
    case K::Vrnd: out = call("vfpu_vrnd", d + ", " + size + ", " + u(rt)); return true;
    case K::Vt5650: out = call("vfpu_vt5650", d + ", " + s + ", " + size); return true;
    case K::Vmidt: out = call("vfpu_matrix_init", d + ", " + size + ", " + u(corvane::kVfpuMatrixIdentity)); return true;
    case K::Vmmov: out = call("vfpu_vmmov", d + ", " + s + ", " + size); return true;
    case K::VmInit: out = call("vfpu_matrix_init", d + ", " + size + ", " + u(rt & 0xF)); return true;
    case K::Vocp: out = call("vfpu_vocp", d + ", " + s + ", " + size); return true;
    case K::VfadVavg: out = call("vfpu_vfad_vavg", d + ", " + s + ", " + size + (rt == 7 ? ", true" : ", false")); return true;
    case K::Vrot: out = call("vfpu_vrot", d + ", " + s + ", " + size + ", " + u((w >> 16) & 0x1F)); return true;
    case K::Vscl: out = scale(insn, address, vd, vs, vt, n); return true;
    case K::Vdot: out = dot(insn, address, vd, vs, vt, n); return true;
    case K::VCompareSet:
        out = call("vfpu_vscmp_vsge_vslt", d + ", " + s + ", " + t + ", " + size + ", " + u((w >> 23) & 7));
        return true;
    case K::Vcmov:
        out = call("vfpu_vcmov", d + ", " + s + ", " + size + ", " + u((w >> 16) & 7) +
                                     (((w >> 19) & 1) != 0 ? ", true" : ", false"));
        return true;
    case K::Vmscl: out = call("vfpu_vmscl", d + ", " + s + ", " + t + ", " + size); return true;
    case K::VcrspVqmul: out = call("vfpu_vcrsp_vqmul", d + ", " + s + ", " + t + ", " + size); return true;

    case K::VUnary: out = unary_group(insn, address, vd, vs, n); return true;
    // Inline with the interpreter's steps and the runtime's lane and sum functions.
    case K::VArith: out = arithmetic(insn, address, vd, vs, vt, n); return true;
    case K::Vtfm: out = transform(insn, address, vd, vs, vt, n); return true;
    case K::Vmmul: out = matrix_multiply(vd, vs, vt, n); return true;
    case K::Vhdp: out = homogeneous_dot(vd, vs, vt, n); return true;
    case K::Vcmp: out = compare(vs, vt, n, w & 15); return true;
    case K::VminVmax: out = min_max(vd, vs, vt, n, ((w >> 23) & 7) == 3); return true;
    case K::Vf2i: out = float_to_int(insn, address, vd, vs, n); return true;
    case K::Vi2f: out = int_to_float(insn, address, vd, vs, n); return true;
    case K::VcrsT:
    case K::Vsgn:
    case K::Vsocp:
    case K::Vbfy1: out = small_vector_op(insn, address, vd, vs, vt, n); return true;
    default: return false;
    }
}

}  // namespace skelda::translator
