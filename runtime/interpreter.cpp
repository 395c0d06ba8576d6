// The interpreter's loop (branches and their delay slots) and its executor of
// every other instruction.

#include "runtime/interpreter.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/error.h"
#include "runtime/extra_instructions.h"
#include "runtime/fpu.h"
#include "runtime/interpreter_block_cache.h"
#include "runtime/interpreter_decode_cache.h"
#include "runtime/interpreter_memory.h"
#include "runtime/interpreter_state.h"
#include "runtime/runtime.h"
#include "runtime/vfpu_interpreter.h"

namespace corvane {

namespace {

using K = InstructionKind;

// Executes guest code that has no translated function, starting at ctx.pc. interpret_allegrex
// drives it: it finds a decoded block and passes it to run_blocks, which jumps from op to op
// through a label table, follows the links between blocks, and calls execute for kinds without a
// label of their own. When watch addresses are set, or no block is available, the driver instead
// fetches and executes one step at a time. Both routes decide branches in decide_branch and count
// against the same limit, and ctx.pc carries the position between them.
inline uint32_t simm(uint32_t word) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
}
inline uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }
inline float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }
// Register 0 must stay zero, so a write to it is dropped. The general register results computed in
// execute go through here.
inline void set_gpr(AllegrexContext& ctx, uint32_t r, uint32_t value) {
    if (r != 0) ctx.gpr[r] = value;
}
// Shifting a 32-bit value by 32 is undefined in C++, so full width is a case of its own.
// low_mask(5) is 0x1F.
inline uint32_t low_mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Swaps neighbouring bits, then pairs, then nibbles, and finally the bytes: 1 becomes 2, 8, 0x80
// and then 0x80000000.
inline uint32_t reverse_bits(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}

[[gnu::noinline, gnu::cold]] bool refuse(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word,
                                         const std::string& name) {
    // Set before the report, so that ctx.pc names the refused instruction. The false returned
    // below travels up through execute, and the loop then asks runtime.stopped() which result to
    // give.
    ctx.pc = pc;
    runtime.unsupported(pc, word, name);
    return false;
}

[[gnu::noinline, gnu::cold]] bool not_interpreted(Runtime& runtime, AllegrexContext& ctx, uint32_t pc,
                                                  uint32_t word) {
    return refuse(runtime, ctx, pc, word, std::string(decode_allegrex_kind(word).mnemonic) + " not interpreted");
}

[[gnu::noinline, gnu::cold]] bool overflow(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    ctx.pc = pc;
    runtime.arithmetic_overflow(pc, word);
    return false;
}

// One non-branch instruction of the given kind.
[[gnu::always_inline]] inline bool execute(Runtime& runtime, AllegrexContext& ctx, uint32_t kind, uint32_t w,
                                           uint32_t pc) {
    const uint32_t rs = (w >> 21) & 31;
    const uint32_t rt = (w >> 16) & 31;
    const uint32_t rd = (w >> 11) & 31;
    const uint32_t sa = (w >> 6) & 31;
    uint32_t* const g = ctx.gpr;
    float* const f = ctx.fpr;
    const AotFastView& view = runtime.view;

    switch (static_cast<K>(kind)) {
    case K::Nop:
    case K::Cache:
        return true;

    case K::Addi: set_gpr(ctx, rt, g[rs] + simm(w)); return true;
    case K::Slti: set_gpr(ctx, rt, static_cast<int32_t>(g[rs]) < static_cast<int32_t>(simm(w))); return true;
    // The immediate is sign-extended first and only then compared as unsigned: 0xFFFF stands for
    // 0xFFFFFFFF, so nearly every register value is below it.
    case K::Sltiu: set_gpr(ctx, rt, g[rs] < simm(w)); return true;
    // Unlike the arithmetic and compare immediates, those of andi, ori and xori are zero-extended.
    case K::Andi: set_gpr(ctx, rt, g[rs] & (w & 0xFFFF)); return true;
    case K::Ori: set_gpr(ctx, rt, g[rs] | (w & 0xFFFF)); return true;
    case K::Xori: set_gpr(ctx, rt, g[rs] ^ (w & 0xFFFF)); return true;
    case K::Lui: set_gpr(ctx, rt, (w & 0xFFFF) << 16); return true;

    case K::Add:
    case K::Sub: {
        const int64_t a = static_cast<int32_t>(g[rs]);
        const int64_t b = static_cast<int32_t>(g[rt]);
        const int64_t r = kind == static_cast<uint32_t>(K::Add) ? a + b : a - b;
        // The 64-bit result is exact, so it differs from its own 32-bit truncation just when the
        // guest operation overflows: 0x7FFFFFFF + 1 is 2147483648 in r but -2147483648 truncated.
        // rd is not written in that case.
        if (r != static_cast<int32_t>(r)) return overflow(runtime, ctx, pc, w);
        set_gpr(ctx, rd, static_cast<uint32_t>(r));
        return true;
    }
    case K::Addu: set_gpr(ctx, rd, g[rs] + g[rt]); return true;
    case K::Subu: set_gpr(ctx, rd, g[rs] - g[rt]); return true;
    case K::And: set_gpr(ctx, rd, g[rs] & g[rt]); return true;
    case K::Or: set_gpr(ctx, rd, g[rs] | g[rt]); return true;
    case K::Xor: set_gpr(ctx, rd, g[rs] ^ g[rt]); return true;
    case K::Nor: set_gpr(ctx, rd, ~(g[rs] | g[rt])); return true;
    case K::Slt: set_gpr(ctx, rd, static_cast<int32_t>(g[rs]) < static_cast<int32_t>(g[rt])); return true;
    case K::Sltu: set_gpr(ctx, rd, g[rs] < g[rt]); return true;
    case K::Max:
        set_gpr(ctx, rd, static_cast<uint32_t>(std::max(static_cast<int32_t>(g[rs]), static_cast<int32_t>(g[rt]))));
        return true;
    case K::Min:
        set_gpr(ctx, rd, static_cast<uint32_t>(std::min(static_cast<int32_t>(g[rs]), static_cast<int32_t>(g[rt]))));
        return true;
    // When the condition fails, rd keeps its old value; nothing else is stored in its place.
    case K::Movz: if (g[rt] == 0) set_gpr(ctx, rd, g[rs]); return true;
    case K::Movn: if (g[rt] != 0) set_gpr(ctx, rd, g[rs]); return true;

    case K::Sll: set_gpr(ctx, rd, g[rt] << sa); return true;
    case K::Srl: set_gpr(ctx, rd, g[rt] >> sa); return true;
    case K::Sra: set_gpr(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> sa)); return true;
    case K::Rotr: set_gpr(ctx, rd, std::rotr(g[rt], static_cast<int>(sa))); return true;
    // Only the low five bits of the register count; a shift by 32 or more would be undefined in
    // C++.
    case K::Sllv: set_gpr(ctx, rd, g[rt] << (g[rs] & 31)); return true;
    case K::Srlv: set_gpr(ctx, rd, g[rt] >> (g[rs] & 31)); return true;
    case K::Srav:
        set_gpr(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> (g[rs] & 31)));
        return true;
    case K::Rotrv: set_gpr(ctx, rd, std::rotr(g[rt], static_cast<int>(g[rs] & 31))); return true;

    // countl_zero and countl_one are defined for every input, so clz of 0 gives 32 with no special
    // case.
    case K::Clz: set_gpr(ctx, rd, static_cast<uint32_t>(std::countl_zero(g[rs]))); return true;
    case K::Clo: set_gpr(ctx, rd, static_cast<uint32_t>(std::countl_one(g[rs]))); return true;
    // rd holds the width less one and sa the lowest bit, neither a register here. With sa 8 and rd
    // 7, 0xABCD1234 gives 0x12.
    case K::Ext: set_gpr(ctx, rt, (g[rs] >> sa) & low_mask(rd + 1)); return true;
    case K::Ins: {
        // rd is the highest bit of the field and sa the lowest: sa 8 with rd 15 gives width 8 and
        // replaces bits 8 to 15 of rt. When rd is below sa the mask is empty and rt keeps its
        // value.
        const uint32_t m = low_mask(rd < sa ? 0 : rd - sa + 1);
        set_gpr(ctx, rt, (g[rt] & ~(m << sa)) | ((g[rs] & m) << sa));
        return true;
    }
    case K::Seb: set_gpr(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(g[rt])))); return true;
    case K::Seh:
        set_gpr(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(g[rt]))));
        return true;
    case K::Bitrev: set_gpr(ctx, rd, reverse_bits(g[rt])); return true;
    // Swaps the two bytes inside each halfword: 0x11223344 becomes 0x22114433.
    case K::Wsbh: set_gpr(ctx, rd, ((g[rt] & 0x00FF00FFu) << 8) | ((g[rt] >> 8) & 0x00FF00FFu)); return true;
    case K::Wsbw: set_gpr(ctx, rd, __builtin_bswap32(g[rt])); return true;
    case K::Sync: GuestMemory::memory_barrier(); return true;

    case K::Lw: set_gpr(ctx, rt, guest_access::load32(view, g[rs] + simm(w))); return true;
    case K::Lh:
        set_gpr(ctx, rt,
                static_cast<uint32_t>(static_cast<int32_t>(
                    static_cast<int16_t>(guest_access::load16(view, g[rs] + simm(w))))));
        return true;
    case K::Lhu: set_gpr(ctx, rt, guest_access::load16(view, g[rs] + simm(w))); return true;
    case K::Lb:
        set_gpr(ctx, rt,
                static_cast<uint32_t>(static_cast<int32_t>(
                    static_cast<int8_t>(guest_access::load8(view, g[rs] + simm(w))))));
        return true;
    case K::Lbu: set_gpr(ctx, rt, guest_access::load8(view, g[rs] + simm(w))); return true;
    // The old rt is passed in because lwl and lwr each replace only some of its bytes; a pair of
    // them assembles one unaligned word.
    case K::Lwl: set_gpr(ctx, rt, runtime.memory.aot_load_word_left(g[rs] + simm(w), g[rt])); return true;
    case K::Lwr: set_gpr(ctx, rt, runtime.memory.aot_load_word_right(g[rs] + simm(w), g[rt])); return true;
    case K::Sw: guest_access::store32(view, g[rs] + simm(w), g[rt]); return true;
    case K::Sh: guest_access::store16(view, g[rs] + simm(w), static_cast<uint16_t>(g[rt])); return true;
    case K::Sb: guest_access::store8(view, g[rs] + simm(w), static_cast<uint8_t>(g[rt])); return true;
    case K::Swl: runtime.memory.aot_store_word_left(g[rs] + simm(w), g[rt]); return true;
    case K::Swr: runtime.memory.aot_store_word_right(g[rs] + simm(w), g[rt]); return true;
    // FPU registers hold raw bits, so a load and a store carry them across unchanged, whether they
    // are a float or an integer.
    case K::Lwc1: f[rt] = float_of(guest_access::load32(view, g[rs] + simm(w))); return true;
    case K::Swc1: guest_access::store32(view, g[rs] + simm(w), bits_of(f[rt])); return true;

    case K::Mfhi: set_gpr(ctx, rd, ctx.hi); return true;
    case K::Mflo: set_gpr(ctx, rd, ctx.lo); return true;
    case K::Mthi: ctx.hi = g[rs]; return true;
    case K::Mtlo: ctx.lo = g[rs]; return true;
    case K::Mult: {
        // Widening to 64 bits before the multiplication keeps the upper half: -1 times 2 leaves
        // 0xFFFFFFFF in hi and 0xFFFFFFFE in lo.
        const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(g[rs])) *
                                                 static_cast<int32_t>(g[rt]));
        ctx.hi = static_cast<uint32_t>(p >> 32);
        ctx.lo = static_cast<uint32_t>(p);
        return true;
    }
    case K::Multu: {
        const uint64_t p = static_cast<uint64_t>(g[rs]) * g[rt];
        ctx.hi = static_cast<uint32_t>(p >> 32);
        ctx.lo = static_cast<uint32_t>(p);
        return true;
    }
    case K::Madd:
    case K::Maddu:
    case K::Msub:
    case K::Msubu: {
        const bool is_signed = kind == static_cast<uint32_t>(K::Madd) || kind == static_cast<uint32_t>(K::Msub);
        const uint64_t product =
            is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(g[rs])) *
                                              static_cast<int32_t>(g[rt]))
                      : static_cast<uint64_t>(g[rs]) * g[rt];
        // hi and lo form one 64-bit accumulator. The arithmetic is unsigned, so it wraps modulo
        // 2^64 with no overflow check, and a signed product fits in as two's complement.
        uint64_t acc = (static_cast<uint64_t>(ctx.hi) << 32) | ctx.lo;
        const bool add = kind == static_cast<uint32_t>(K::Madd) || kind == static_cast<uint32_t>(K::Maddu);
        acc = add ? acc + product : acc - product;
        ctx.hi = static_cast<uint32_t>(acc >> 32);
        ctx.lo = static_cast<uint32_t>(acc);
        return true;
    }
    case K::Div: {
        // The guest's fixed answers where the host's idiv would trap.
        const uint32_t n = g[rs], d = g[rt];
        // The dividend goes to hi, and lo depends on its sign: 5 / 0 gives 0xFFFFFFFF and -5 / 0
        // gives 1.
        if (d == 0) {
            ctx.hi = n;
            ctx.lo = static_cast<int32_t>(n) < 0 ? 1u : 0xFFFFFFFFu;
        } else if (n == 0x80000000u && d == 0xFFFFFFFFu) {
            ctx.hi = 0;
            ctx.lo = 0x80000000u;
        } else {
            const int32_t q = static_cast<int32_t>(n) / static_cast<int32_t>(d);
            ctx.lo = static_cast<uint32_t>(q);
            // The remainder comes from the quotient and takes the sign of the dividend: -7 / 2 has
            // q = -3, and -7 + 6 leaves -1.
            ctx.hi = n - d * static_cast<uint32_t>(q);
        }
        return true;
    }
    case K::Divu: {
        const uint32_t n = g[rs], d = g[rt];
        if (d == 0) {
            ctx.hi = n;
            ctx.lo = 0xFFFFFFFFu;
        } else {
            ctx.lo = n / d;
            ctx.hi = n % d;
        }
        return true;
    }

    case K::Mfc1: set_gpr(ctx, rt, bits_of(f[rd])); return true;
    case K::Mtc1: f[rd] = float_of(g[rt]); return true;
    case K::Cfc1:
        if (rd != 31) return refuse(runtime, ctx, pc, w, "unsupported CFC1 control register");
        set_gpr(ctx, rt, ctx.fcr31);
        return true;
    case K::Ctc1:
        if (rd != 31) return refuse(runtime, ctx, pc, w, "unsupported CTC1 control register");
        // Bits outside the mask become zero; they are not kept from the old value.
        ctx.fcr31 = g[rt] & kFcr31WriteMask;
        return true;

    // FPU: fd = sa, fs = rd, ft = rt.
    case K::AddS: f[sa] = fpu_add(f[rd], f[rt]); return true;
    case K::SubS: f[sa] = fpu_sub(f[rd], f[rt]); return true;
    case K::MulS: f[sa] = fpu_mul(f[rd], f[rt]); return true;
    case K::DivS: f[sa] = fpu_div(f[rd], f[rt]); return true;
    case K::SqrtS: f[sa] = fpu_sqrt(f[rd]); return true;
    // abs and neg touch only the sign bit of the raw value, so they do no arithmetic on NaNs and
    // work on zeros as on other values.
    case K::AbsS: f[sa] = float_of(bits_of(f[rd]) & 0x7FFFFFFFu); return true;
    case K::MovS: f[sa] = float_of(bits_of(f[rd])); return true;
    case K::NegS: f[sa] = float_of(bits_of(f[rd]) ^ 0x80000000u); return true;
    // The integer result is stored as raw bits in an FPU register; cvt.s.w later reads such bits
    // back as an integer.
    case K::RoundWS: f[sa] = float_of(fpu_float_to_int_rule(kFpuRoundHalfUp, ctx.fcr31, f[rd])); return true;
    case K::TruncWS: f[sa] = float_of(fpu_float_to_int_rule(kFpuTruncate, ctx.fcr31, f[rd])); return true;
    case K::CeilWS: f[sa] = float_of(fpu_float_to_int_rule(kFpuCeiling, ctx.fcr31, f[rd])); return true;
    case K::FloorWS: f[sa] = float_of(fpu_float_to_int_rule(kFpuFloor, ctx.fcr31, f[rd])); return true;
    case K::CvtWS: f[sa] = float_of(fpu_float_to_int_rule(kFpuByRoundingMode, ctx.fcr31, f[rd])); return true;
    case K::CvtSW: f[sa] = fpu_int_to_float(bits_of(f[rd])); return true;
    // The low four bits of the word choose which comparison is made. The operands are not changed.
    case K::CompareS: fpu_set_condition(ctx, fpu_compare_values(w & 15, f[rd], f[rt])); return true;

    case K::Extra:
        execute_extra_instruction(runtime, ctx, pc, w);
        return true;

    default:
        if (is_interpreted_vfpu_kind(kind)) return execute_vfpu_instruction(runtime, ctx, kind, w, pc);
        // Branches and jumps (handled by the loop), syscall, break and undecoded words.
        return not_interpreted(runtime, ctx, pc, w);
    }
}

[[gnu::noinline, gnu::cold]] void print_watch(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc,
                                              uint64_t count, uint32_t words) {
    const uint32_t* g = ctx.gpr;
    std::string text = "[watch] " + hex32(pc) + " #" + std::to_string(count) + " v0=" + hex32(g[2]) +
                       " a0=" + hex32(g[4]) + " a1=" + hex32(g[5]) + " a2=" + hex32(g[6]) +
                       " a3=" + hex32(g[7]) + " s0=" + hex32(g[16]) + " s1=" + hex32(g[17]) +
                       " s2=" + hex32(g[18]) + " ra=" + hex32(g[31]);
    const uint32_t a0 = g[4];
    // The dump is all or nothing: if any part of the range is unmapped, only the register line is
    // printed. The byte count is computed in 64 bits so that a large words value cannot wrap.
    if (words != 0 && runtime.memory.contains(a0, static_cast<uint64_t>(words) * 4)) {
        text += "\n         [a0]";
        for (uint32_t k = 0; k < words; ++k) {
            // Eight words to a row, each labelled with its byte offset in hex: word 8 opens the
            // second row as +20.
            if (k != 0 && k % 8 == 0) text += "\n" + std::string(14, ' ');
            char offset[16];
            std::snprintf(offset, sizeof offset, "%x", 4 * k);
            text += std::string(" +") + offset + "=" + hex32(runtime.memory.load32(a0 + 4 * k));
        }
    }
    text += "\n";
    // The whole text goes out in one fwrite, not piece by piece.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void visit_watched(Runtime& runtime, InterpreterState& state, const AllegrexContext& ctx, uint32_t pc) {
    const std::vector<uint32_t>& watch = state.config.watch;
    // binary_search needs state.config.watch in ascending order; in an unsorted list addresses
    // would be missed.
    if (!std::binary_search(watch.begin(), watch.end(), pc)) return;
    // Visits are counted past the print limit as well, so the number shown is the true visit
    // count. A limit of 0 means that every visit is printed.
    const uint64_t count = ++state.watch_visits[pc];
    if (state.config.watch_limit == 0 || count <= state.config.watch_limit)
        print_watch(runtime, ctx, pc, count, state.config.watch_words);
}

// The word at pc when its four bytes are mapped.
[[gnu::always_inline]] inline bool fetch(Runtime& runtime, uint32_t pc, uint32_t& word) {
    // The fast path is one comparison followed by a copy straight from host memory. Any other
    // address goes through the memory's own check and slow load; false means that word was not
    // set.
    const uint32_t off = guest_access::ram_offset(pc);
    if (off <= runtime.view.limit32) [[likely]] {
        std::memcpy(&word, runtime.view.ram_base + off, 4);
        return true;
    }
    if (!runtime.memory.contains(pc, 4)) return false;
    word = runtime.memory.aot_load32_slow(pc);
    return true;
}

// The same test as in fetch, without reading. The two must agree, because the loop calls fetch
// after this check and ignores its result.
[[gnu::always_inline]] inline bool mapped(Runtime& runtime, uint32_t pc) {
    return guest_access::ram_offset(pc) <= runtime.view.limit32 || runtime.memory.contains(pc, 4);
}

// Whether a branch is taken, and its target; links are written here, before the delay slot runs.
[[gnu::always_inline]] inline bool decide_branch(AllegrexContext& ctx, uint32_t kind, uint32_t w, uint32_t pc,
                                                 uint32_t& target) {
    const uint32_t d = pc + 4;
    // Both operands are copied before any link is written, so a jalr whose link register is also
    // its source, or a bltzal that tests ra, uses the old value.
    const uint32_t a = ctx.gpr[(w >> 21) & 31];
    const uint32_t b = ctx.gpr[(w >> 16) & 31];
    // Offsets count in words from the delay slot, not from the branch: at pc 0x1000 an immediate
    // of 0xFFFF gives 0x1004 - 4 = 0x1000, a branch to itself.
    target = d + (simm(w) << 2);
    switch (static_cast<K>(kind)) {
    case K::J:
        // The top four bits come from the delay slot's address, so a jump in the last word of a
        // 256 MB region lands in the next one.
        target = (d & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        return true;
    case K::Jal:
        // The return address lies behind the delay slot, which has already run by the time the
        // callee returns.
        ctx.gpr[31] = pc + 8;
        target = (d & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        return true;
    case K::Jr:
        target = a;
        return true;
    case K::Jalr: {
        target = a;
        const uint32_t link = (w >> 11) & 31;
        ctx.gpr[link == 0 ? 31 : link] = pc + 8;
        return true;
    }
    case K::Beq: case K::Beql: return a == b;
    case K::Bne: case K::Bnel: return a != b;
    case K::Blez: case K::Blezl: return static_cast<int32_t>(a) <= 0;
    case K::Bgtz: case K::Bgtzl: return static_cast<int32_t>(a) > 0;
    case K::Bltz: case K::Bltzl: return static_cast<int32_t>(a) < 0;
    case K::Bgez: case K::Bgezl: return static_cast<int32_t>(a) >= 0;
    // The link is written whether or not the branch is taken.
    case K::Bltzal: case K::Bltzall: ctx.gpr[31] = pc + 8; return static_cast<int32_t>(a) < 0;
    case K::Bgezal: case K::Bgezall: ctx.gpr[31] = pc + 8; return static_cast<int32_t>(a) >= 0;
    case K::Bc1f: case K::Bc1fl: return (ctx.fcr31 & kFcr31Condition) == 0;
    case K::Bc1t: case K::Bc1tl: return (ctx.fcr31 & kFcr31Condition) != 0;
    // Bits 18 to 20 of the word pick one of the condition bits in vfpu_control[3].
    case K::Bvf: case K::Bvfl: return ((ctx.vfpu_control[3] >> ((w >> 18) & 7)) & 1) == 0;
    // Any kind not named above is treated as one of these two, so callers must pass branch kinds
    // only.
    default: /* bvt, bvtl */ return ((ctx.vfpu_control[3] >> ((w >> 18) & 7)) & 1) != 0;
    }
}

[[gnu::noinline, gnu::cold]] void note_translated_words(const Runtime& runtime, InterpreterBlock& block) {
    block.entry_translated = runtime.has_function(block.start);
    // body + 1 stands for no translated word found. The search covers words 1 to body, the last
    // being the word right after the body, where the branch sits if there is one; the entry has
    // its own flag.
    block.first_translated = block.body + 1;
    for (uint32_t i = 1; i <= block.body; ++i) {
        if (runtime.has_function(block.start + 4 * i)) {
            block.first_translated = i;
            break;
        }
    }
    // Execution must not run past a word that has translated code. With body 6 and a function at
    // word 3 only 3 ops run, and the loop then hands back there; with none found all 6 run.
    block.run_length = std::min(block.body, block.first_translated);
    // Marks these notes as current; the refreshed callback in interpret_allegrex repeats the work
    // when the runtime's generation differs.
    block.function_generation = runtime.function_generation();
}

// Runs block from its entry, then the blocks its links lead to for as long as each is valid,
// within the limit and without translated code at its entry: the interpreter's hot path. Each
// instruction's code jumps through a table straight to the next one's, so that every handler
// has a jump of its own to predict (labels as values: GCC and Clang both have them). On return ctx.pc is where the loop goes on, link the link
// that leads there (or null) and n counts what ran; false when an instruction failed (ctx.pc
// then names it).
[[gnu::noinline]] bool run_blocks(Runtime& runtime, AllegrexContext& ctx, InterpreterBlock* block,
                                  const InterpreterBlockCache& blocks, const InterpreterBlockCache::Ram& ram,
                                  uint64_t& n_io, uint64_t limit, InterpreterBlock**& link) {
    static const void* table[256];
    static bool table_ready = false;
    if (!table_ready) [[unlikely]] {
        // Every slot starts as generic, so a kind without a handler below still runs, through
        // execute. The labels exist only inside this function, which is why the table is filled
        // here. It is indexed by op->form, which therefore shares the numbering of
        // InstructionKind.
        for (const void*& entry : table) entry = &&generic;
        const auto set = [](K kind, const void* label) { table[static_cast<uint32_t>(kind)] = label; };
        set(K::Nop, &&op_nop); set(K::Cache, &&op_nop);
        set(K::Addi, &&op_addi); set(K::Slti, &&op_slti); set(K::Sltiu, &&op_sltiu);
        set(K::Andi, &&op_andi); set(K::Ori, &&op_ori); set(K::Xori, &&op_xori); set(K::Lui, &&op_lui);
        set(K::Addu, &&op_addu); set(K::Subu, &&op_subu); set(K::And, &&op_and); set(K::Or, &&op_or);
        set(K::Xor, &&op_xor); set(K::Nor, &&op_nor); set(K::Slt, &&op_slt); set(K::Sltu, &&op_sltu);
        set(K::Max, &&op_max); set(K::Min, &&op_min); set(K::Movz, &&op_movz); set(K::Movn, &&op_movn);
        set(K::Sll, &&op_sll); set(K::Srl, &&op_srl); set(K::Sra, &&op_sra);
        set(K::Sllv, &&op_sllv); set(K::Srlv, &&op_srlv); set(K::Srav, &&op_srav);
        set(K::Seb, &&op_seb); set(K::Seh, &&op_seh); set(K::Ext, &&op_ext); set(K::Ins, &&op_ins);
        set(K::Mfhi, &&op_mfhi); set(K::Mflo, &&op_mflo); set(K::Mult, &&op_mult); set(K::Multu, &&op_multu);
        set(K::Lw, &&op_lw); set(K::Lh, &&op_lh); set(K::Lhu, &&op_lhu); set(K::Lb, &&op_lb);
        set(K::Lbu, &&op_lbu); set(K::Sw, &&op_sw); set(K::Sh, &&op_sh); set(K::Sb, &&op_sb);
        table_ready = true;
    }

    uint32_t* const g = ctx.gpr;
    const AotFastView& view = runtime.view;
    // The running count stays in a local variable and is written back to n_io at each return.
    uint64_t n = n_io;
    uint32_t start, run, pc, next_pc = 0;
    bool in_slot = false, taken = false;
    const InterpreterOp* op;
    const InterpreterOp* end;

#define CORVANE_NEXT()                 \
    do {                               \
        if (++op != end)               \
            goto *table[op->form];     \
        goto ops_done;                 \
    } while (0)
// The address follows from the op's place in the block, and this holds for the delay slot at
// ops[body + 1] too. Handlers that cannot fail do not set ctx.pc, so during a block it may lag
// behind the op being run.
#define CORVANE_AT() (ctx.pc = start + 4u * static_cast<uint32_t>(op - block->ops))

block_entry:
    start = block->start;
    // Cuts the run to what the limit allows: with limit 100, 97 done and a run of 5, only 3 ops
    // run. n is below limit on each way in here, so the subtraction does not wrap.
    run = block->run_length <= limit - n ? block->run_length : static_cast<uint32_t>(limit - n);
    in_slot = false;
    op = block->ops;
    end = op + run;
    // The run is empty when a block starts with its branch; dispatching would then run the branch
    // word as an ordinary op.
    if (op != end)
        goto *table[op->form];
    goto ops_done;

op_nop: CORVANE_NEXT();
// These handlers write g directly, without the register 0 test of set_gpr, so form must not select
// one of them for an op whose destination is register 0.
op_addi: g[op->rt] = g[op->rs] + op->imm; CORVANE_NEXT();
op_slti: g[op->rt] = static_cast<int32_t>(g[op->rs]) < static_cast<int32_t>(op->imm); CORVANE_NEXT();
op_sltiu: g[op->rt] = g[op->rs] < op->imm; CORVANE_NEXT();
op_andi: g[op->rt] = g[op->rs] & op->imm; CORVANE_NEXT();
op_ori: g[op->rt] = g[op->rs] | op->imm; CORVANE_NEXT();
op_xori: g[op->rt] = g[op->rs] ^ op->imm; CORVANE_NEXT();
// imm is used as it stands here and in the other handlers: it must already be sign-extended,
// zero-extended or, for lui, shifted, work that execute does on the raw word each time.
op_lui: g[op->rt] = op->imm; CORVANE_NEXT();
op_addu: g[op->rd] = g[op->rs] + g[op->rt]; CORVANE_NEXT();
op_subu: g[op->rd] = g[op->rs] - g[op->rt]; CORVANE_NEXT();
op_and: g[op->rd] = g[op->rs] & g[op->rt]; CORVANE_NEXT();
op_or: g[op->rd] = g[op->rs] | g[op->rt]; CORVANE_NEXT();
op_xor: g[op->rd] = g[op->rs] ^ g[op->rt]; CORVANE_NEXT();
op_nor: g[op->rd] = ~(g[op->rs] | g[op->rt]); CORVANE_NEXT();
op_slt: g[op->rd] = static_cast<int32_t>(g[op->rs]) < static_cast<int32_t>(g[op->rt]); CORVANE_NEXT();
op_sltu: g[op->rd] = g[op->rs] < g[op->rt]; CORVANE_NEXT();
op_max:
    g[op->rd] = static_cast<uint32_t>(std::max(static_cast<int32_t>(g[op->rs]), static_cast<int32_t>(g[op->rt])));
    CORVANE_NEXT();
op_min:
    g[op->rd] = static_cast<uint32_t>(std::min(static_cast<int32_t>(g[op->rs]), static_cast<int32_t>(g[op->rt])));
    CORVANE_NEXT();
// The condition covers only the assignment; the step to the next op follows either way.
op_movz: if (g[op->rt] == 0) g[op->rd] = g[op->rs]; CORVANE_NEXT();
op_movn: if (g[op->rt] != 0) g[op->rd] = g[op->rs]; CORVANE_NEXT();
op_sll: g[op->rd] = g[op->rt] << op->sa; CORVANE_NEXT();
op_srl: g[op->rd] = g[op->rt] >> op->sa; CORVANE_NEXT();
op_sra: g[op->rd] = static_cast<uint32_t>(static_cast<int32_t>(g[op->rt]) >> op->sa); CORVANE_NEXT();
op_sllv: g[op->rd] = g[op->rt] << (g[op->rs] & 31); CORVANE_NEXT();
op_srlv: g[op->rd] = g[op->rt] >> (g[op->rs] & 31); CORVANE_NEXT();
op_srav: g[op->rd] = static_cast<uint32_t>(static_cast<int32_t>(g[op->rt]) >> (g[op->rs] & 31)); CORVANE_NEXT();
op_seb: g[op->rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(g[op->rt]))); CORVANE_NEXT();
op_seh: g[op->rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(g[op->rt]))); CORVANE_NEXT();
op_ext: g[op->rt] = (g[op->rs] >> op->sa) & low_mask(op->rd + 1u); CORVANE_NEXT();
op_ins: {
    const uint32_t m = low_mask(op->rd < op->sa ? 0 : op->rd - op->sa + 1u);
    g[op->rt] = (g[op->rt] & ~(m << op->sa)) | ((g[op->rs] & m) << op->sa);
    CORVANE_NEXT();
}
op_mfhi: g[op->rd] = ctx.hi; CORVANE_NEXT();
op_mflo: g[op->rd] = ctx.lo; CORVANE_NEXT();
op_mult: {
    const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(g[op->rs])) *
                                             static_cast<int32_t>(g[op->rt]));
    ctx.hi = static_cast<uint32_t>(p >> 32);
    ctx.lo = static_cast<uint32_t>(p);
    CORVANE_NEXT();
}
op_multu: {
    const uint64_t p = static_cast<uint64_t>(g[op->rs]) * g[op->rt];
    ctx.hi = static_cast<uint32_t>(p >> 32);
    ctx.lo = static_cast<uint32_t>(p);
    CORVANE_NEXT();
}
// Memory access may throw: ctx.pc names the instruction first.
op_lw: CORVANE_AT(); g[op->rt] = guest_access::load32(view, g[op->rs] + op->imm); CORVANE_NEXT();
op_lh:
    CORVANE_AT();
    g[op->rt] = static_cast<uint32_t>(
        static_cast<int32_t>(static_cast<int16_t>(guest_access::load16(view, g[op->rs] + op->imm))));
    CORVANE_NEXT();
op_lhu: CORVANE_AT(); g[op->rt] = guest_access::load16(view, g[op->rs] + op->imm); CORVANE_NEXT();
op_lb:
    CORVANE_AT();
    g[op->rt] = static_cast<uint32_t>(
        static_cast<int32_t>(static_cast<int8_t>(guest_access::load8(view, g[op->rs] + op->imm))));
    CORVANE_NEXT();
op_lbu: CORVANE_AT(); g[op->rt] = guest_access::load8(view, g[op->rs] + op->imm); CORVANE_NEXT();
op_sw: CORVANE_AT(); guest_access::store32(view, g[op->rs] + op->imm, g[op->rt]); CORVANE_NEXT();
op_sh:
    CORVANE_AT();
    guest_access::store16(view, g[op->rs] + op->imm, static_cast<uint16_t>(g[op->rt]));
    CORVANE_NEXT();
op_sb:
    CORVANE_AT();
    guest_access::store8(view, g[op->rs] + op->imm, static_cast<uint8_t>(g[op->rt]));
    CORVANE_NEXT();
generic: {
    const uint32_t at = start + 4u * static_cast<uint32_t>(op - block->ops);
    ctx.pc = at;
    // execute receives op->kind, the instruction itself, and not op->form, which only chose this
    // label.
    if (!execute(runtime, ctx, op->kind, op->word, at)) [[unlikely]]
        goto failed;
    CORVANE_NEXT();
}
#undef CORVANE_NEXT
#undef CORVANE_AT

failed:
    // The failing instruction is counted as run, as in the single-step loop: a failure at ops[3]
    // adds 4, and one in a delay slot adds 2 for the branch and the slot.
    n += in_slot ? 2 : static_cast<uint64_t>(op - block->ops) + 1;
    n_io = n;
    link = nullptr;
    return false;

ops_done:
    // A block with a branch comes here twice, first after its body and again after the delay slot.
    // in_slot tells the two apart.
    if (in_slot) {
        n += 2;
        pc = next_pc;
        // Each direction of the branch has a link of its own. A register jump may have a new
        // target each time; the check of the linked block against pc catches that.
        link = taken ? &block->taken : &block->next;
        goto follow;
    }
    n += run;
    pc = start + 4 * run;
    // Stop before the branch if the body was cut short, if translated code begins within the body
    // or at the branch itself, or if the limit is reached.
    if (!block->ends_in_branch || run < block->body || block->first_translated <= block->body || n >= limit) {
        // Only a block that ran whole and simply continues has a link to follow. The other exits
        // may lie in the middle of a block or at its branch, where next does not belong.
        link = run == block->body && !block->ends_in_branch ? &block->next : nullptr;
        if (link != nullptr)
            goto follow;
        ctx.pc = pc;
        n_io = n;
        return true;
    }
    {
        // The branch and its delay slot, as in the loop's single step.
        const InterpreterOp& branch = block->ops[block->body];
        uint32_t target;
        taken = decide_branch(ctx, branch.kind, branch.word, pc, target);
        // A likely branch that is not taken cancels its delay slot, so one instruction is counted
        // and pc moves past both words.
        if (!taken && DecodedInstruction::kind_is_branch_likely(branch.kind)) {
            pc += 8;
            ++n;
            link = &block->next;
            goto follow;
        }
        // The destination is fixed before the slot runs, so a slot that changes the jump register
        // cannot redirect the jump.
        next_pc = taken ? target : pc + 8;
        ctx.pc = pc + 4;
        in_slot = true;
        op = &block->ops[block->body + 1];
        // The slot runs as a sequence of one op through the same handlers; its step to the next op
        // meets end and comes back to ops_done. Branch and slot are not split by the limit, so n
        // may end one above it.
        end = op + 1;
        goto *table[op->form];
    }

follow:
    ctx.pc = pc;
    // When this fails, link still points at the empty or outdated slot. The driver finds the block
    // for pc and stores it there, so the next pass can go on without leaving this function. A
    // translated entry also returns, so that the driver can hand back.
    if (InterpreterBlock* next = *link;
        next != nullptr && n < limit && !next->entry_translated && blocks.valid(*next, pc, ram)) {
        block = next;
        goto block_entry;
    }
    n_io = n;
    return true;
}

}  // namespace

// Runs a single decoded instruction outside the loop. pc is the caller's to advance, and a branch
// is refused, since only the loop handles delay slots.
bool execute_interpreted_instruction(Runtime& runtime, AllegrexContext& ctx, const DecodedInstruction& insn,
                                     uint32_t pc) {
    return execute(runtime, ctx, insn.kind, insn.word, pc);
}

uint32_t interpret_allegrex(Runtime& runtime, AllegrexContext& ctx, uint64_t budget) {
    InterpreterState& state = interpreter_state();
    // A budget of 0 selects the configured one. The limit counts guest instructions.
    const uint64_t limit = budget != 0 ? budget : state.config.budget;
    const uint32_t start = ctx.pc;
    // Returned before any counter changes and without stopping the runtime, so the caller decides
    // what an unmapped start means.
    if (!mapped(runtime, start)) return kInterpretUnmappedStart;

    ++state.entries;
    // Held until the end of the call, so inserting into profile must not move the values already
    // there.
    uint64_t* profile_count = nullptr;
    if (auto it = state.profile.find(start); it != state.profile.end()) {
        profile_count = &it->second;
    } else if (state.profile.size() < kInterpreterProfileLimit) {
        profile_count = &state.profile.emplace(start, 0).first->second;
        if (state.announced == 0 || state.config.verbose) {
            const std::string line = "[interpreter] no recompiled function at " + hex32(start) +
                                     "; interpreting guest code instead\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        ++state.announced;
    }

    // run_blocks does not look at watch addresses, so a non-empty watch list turns blocks off and
    // each instruction goes through the single-step path below.
    const bool watching = !state.config.watch.empty();
    InterpreterDecodeCache& cache = interpreter_decode_cache();
    InterpreterBlockCache& blocks = interpreter_block_cache();
    blocks.begin_call();
    const InterpreterBlockCache::Ram ram{runtime.view.ram_base, runtime.view.limit32,
                                         runtime.memory.write_generations()};
    // The block keeps whether its words have translated code, its entry included; the
    // function generation cannot change within a call, so a block known valid in this
    // call has it right.
    const auto refreshed = [&runtime](InterpreterBlock& block) {
        if (block.function_generation != runtime.function_generation()) [[unlikely]]
            note_translated_words(runtime, block);
    };
    // The link of the block just run that leads to pc: where the block entered there is kept.
    InterpreterBlock** link = nullptr;
    uint32_t pc = start;
    uint64_t n = 0;
    uint32_t result;
    for (;;) {
        InterpreterBlock* block = nullptr;
        if (!watching) [[likely]] {
            // The link is tried first because it saves the search. It may hold a block for another
            // address or for words that have changed since, hence the validity check.
            if (link != nullptr && *link != nullptr && blocks.valid(**link, pc, ram)) [[likely]] {
                block = *link;
            } else {
                // This may yield null, which the link then records; the loop goes on without a
                // block for this step.
                block = blocks.find(pc, guest_access::ram_offset(pc), ram, refreshed);
                if (link != nullptr)
                    *link = block;
            }
            // A link belongs to the block that has just run. Kept through a single step, it would
            // later receive a block for the wrong address.
            link = nullptr;
        }
        // The start address itself is exempt: if it has a function, handing back at once would
        // make no progress. After the first instruction, any address with translated code ends the
        // call.
        if (n > 0 && (block != nullptr ? block->entry_translated : runtime.has_function(pc))) {
            ctx.pc = pc;
            result = kInterpretHandedBack;
            break;
        }
        // Tested after the hand-back, so reaching translated code with the last permitted
        // instruction still reports kInterpretHandedBack.
        if (n >= limit) {
            ctx.pc = pc;
            result = kInterpretBudgetSpent;
            break;
        }
        if (!watching) [[likely]] {
            if (block != nullptr) [[likely]] {
                if (run_blocks(runtime, ctx, block, blocks, ram, n, limit, link)) [[likely]] {
                    pc = ctx.pc;
                    continue;
                }
                // False does not say whether the runtime stopped. If it did not, the caller gets
                // control back with ctx.pc at the failing instruction.
                result = runtime.stopped() ? kInterpretStopped : kInterpretHandedBack;
                break;
            }
        }

        // From here on the step may stop the runtime or report an error, so ctx.pc must already
        // name this instruction.
        ctx.pc = pc;
        uint32_t word = 0;
        if (!mapped(runtime, pc)) [[unlikely]] {
            runtime.stop("Interpreter reached unmapped guest address " + hex32(pc));
            result = kInterpretStopped;
            break;
        }
        if (watching) [[unlikely]]
            visit_watched(runtime, state, ctx, pc);
        fetch(runtime, pc, word);
        const uint32_t kind = cache.kind(pc, word);

        if (!DecodedInstruction::kind_has_delay_slot(kind)) [[likely]] {
            const bool ok = execute(runtime, ctx, kind, word, pc);
            // Counted even when execute fails, which matches the count that run_blocks keeps.
            ++n;
            if (ok) [[likely]] {
                pc += 4;
                continue;
            }
            result = runtime.stopped() ? kInterpretStopped : kInterpretHandedBack;
            break;
        }

        // A branch and its delay slot run as one step.
        const uint32_t d = pc + 4;
        uint32_t slot_word;
        // The slot is fetched before the branch is decided, so no link register changes when the
        // slot is unmapped. This applies even to a likely branch that would have skipped it.
        if (!fetch(runtime, d, slot_word)) [[unlikely]] {
            ctx.pc = d;
            runtime.stop("Interpreter reached unmapped delay slot at " + hex32(d));
            ++n;
            result = kInterpretStopped;
            break;
        }
        const uint32_t slot_kind = cache.kind(d, slot_word);
        // A branch inside a delay slot is refused before the outer branch has any effect. Whether
        // the call then reports a stop or a hand-back depends on what unsupported did to the
        // runtime.
        if (DecodedInstruction::kind_is_control_flow(slot_kind)) [[unlikely]] {
            ctx.pc = d;
            runtime.unsupported(d, slot_word, "control flow in delay slot");
            ++n;
            result = runtime.stopped() ? kInterpretStopped : kInterpretHandedBack;
            break;
        }
        uint32_t target;
        const bool taken = decide_branch(ctx, kind, word, pc, target);
        // The slot of an untaken likely branch is skipped and not counted.
        if (!taken && DecodedInstruction::kind_is_branch_likely(kind)) {
            pc += 8;
            ++n;
            continue;
        }
        // Errors in the slot must name the slot, not the branch before it.
        ctx.pc = d;
        const bool ok = execute(runtime, ctx, slot_kind, slot_word, d);
        n += 2;
        if (ok) [[likely]] {
            // target was computed before the slot ran, so registers changed there do not matter.
            pc = taken ? target : pc + 8;
            continue;
        }
        result = runtime.stopped() ? kInterpretStopped : kInterpretHandedBack;
        break;
    }

    // Each break above leads here, so the totals include calls that ended in a stop or a failure.
    state.instructions += n;
    if (profile_count != nullptr) *profile_count += n;
    return result;
}

}  // namespace corvane
