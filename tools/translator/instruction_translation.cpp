// Integer, memory and special instructions. In the context form every
// instruction reads its sources from the context and writes its result there
// at once; in the register form guest registers are the unit's locals, which
// the unit writes back to the context wherever anything else can read it
// (CG_FLUSH) and reads again afterwards (CG_RELOAD). r0 is never read or
// written.

#include "tools/translator/instruction_translation.h"

#include <cstdio>

#include "runtime/vfpu_registers.h"
#include "tools/translator/vfpu_translation.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

uint32_t simm(const corvane::DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
}

// rs + the sign-extended offset, in 32 bits with wrap-around.
std::string effective_address(const corvane::DecodedInstruction& insn) {
    const uint32_t offset = simm(insn);
    if (insn.rs == 0)
        return hex_literal(offset);
    if (offset == 0)
        return gpr(insn.rs);
    return "(" + gpr(insn.rs) + " + " + hex_literal(offset) + ")";
}

std::string binary(const corvane::DecodedInstruction& insn, const char* op) {
    return set_gpr(insn.rd, gpr(insn.rs) + " " + op + " " + gpr(insn.rt));
}

InstructionCode load(const corvane::DecodedInstruction& insn, unsigned bytes, const char* extend) {
    InstructionCode code;
    code.uses_view = true;
    // A load into r0 still makes its access, which may fail.
    const unsigned rt = insn.rt;
    code.text = load_text(bytes, effective_address(insn),
                          rt == 0 ? ValueUse()
                                  : ValueUse([rt, extend](const std::string& value) {
                                        return set_gpr(rt, extend != nullptr ? std::string(extend) + "(" + value + ")"
                                                                             : value);
                                    }));
    return code;
}

InstructionCode store(const corvane::DecodedInstruction& insn, unsigned bytes, const std::string& value) {
    InstructionCode code;
    code.uses_view = true;
    code.text = store_text(bytes, effective_address(insn), value);
    return code;
}

// lv.s, sv.s, lv.q, sv.q: the offset's two low bits belong to the register number.
std::string vfpu_address(const corvane::DecodedInstruction& insn, uint32_t plus) {
    const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16 & 0xFFFC))) + plus;
    if (insn.rs == 0)
        return hex_literal(offset);
    return "(" + gpr(insn.rs) + " + " + hex_literal(offset) + ")";
}

InstructionCode vfpu_memory(const corvane::DecodedInstruction& insn) {
    InstructionCode code;
    code.uses_view = true;
    const uint32_t w = insn.word;
    const auto kind = insn.kind_value();
    if (kind == corvane::InstructionKind::LvS || kind == corvane::InstructionKind::SvS) {
        const unsigned index = corvane::vfpu_single_index(((w >> 16) & 0x1F) | ((w & 3) << 5));
        code.text = kind == corvane::InstructionKind::LvS
                        ? load_text(4, vfpu_address(insn, 0),
                                    [index](const std::string& value) {
                                        return "cg::set_vbits(ctx, " + std::to_string(index) + ", " + value + ");";
                                    })
                        : store_text(4, vfpu_address(insn, 0), "cg::vbits(ctx, " + std::to_string(index) + ")");
        return code;
    }
    unsigned lanes[4];
    for (unsigned i = 0; i < 4; ++i) lanes[i] = corvane::vfpu_lane_index(((w >> 16) & 0x1F) | ((w & 1) << 5), 4, i);
    std::string& t = code.text;
    if (kind == corvane::InstructionKind::LvQ) {
        // Four loads, each with its own test; no lane changes unless all four succeed.
        t = "{ uint32_t w0, w1, w2, w3; ";
        for (unsigned i = 0; i < 4; ++i) {
            const std::string lane = "w" + std::to_string(i);
            t += load_text(4, vfpu_address(insn, 4 * i),
                           [&lane](const std::string& value) { return lane + " = " + value + ";"; }) +
                 " ";
        }
        if (lanes[1] == lanes[0] + 1 && lanes[2] == lanes[0] + 2 && lanes[3] == lanes[0] + 3) {
            // Consecutive elements in one store, which a later quad load of them takes whole.
            t += "const uint32_t q[4] = {w0, w1, w2, w3}; std::memcpy(&ctx.vfpu[" + std::to_string(lanes[0]) +
                 "], q, 16); ";
        } else {
            for (unsigned i = 0; i < 4; ++i)
                t += "cg::set_vbits(ctx, " + std::to_string(lanes[i]) + ", w" + std::to_string(i) + "); ";
        }
        t += "}";
    } else {
        // The lanes are read first, then stored in order.
        t = "{ ";
        for (unsigned i = 0; i < 4; ++i)
            t += "const uint32_t w" + std::to_string(i) + " = cg::vbits(ctx, " + std::to_string(lanes[i]) + "); ";
        for (unsigned i = 0; i < 4; ++i)
            t += store_text(4, vfpu_address(insn, 4 * i), "w" + std::to_string(i)) + " ";
        t += "}";
    }
    return code;
}

InstructionCode text(std::string statements) {
    InstructionCode code;
    code.text = std::move(statements);
    return code;
}

}  // namespace

namespace {
RegisterForm g_form;
bool g_resumable = false;
uint32_t g_resume = 0;

const char* size_suffix(unsigned bytes) { return bytes == 1 ? "8" : bytes == 2 ? "16" : "32"; }

// In the fast form, an access that is not a plain RAM access (another memory
// region, a segment mirror, a fault, any store while a write watch is armed)
// writes the registers back and hands the resume word to the context form,
// which makes the access through the runtime. The fast form then calls
// nothing for its accesses, so its registers live across them.
bool checked_form() { return g_form.locals && g_resumable; }
std::string slow_exit() {
    if (g_form.resumed != nullptr)
        g_form.resumed->insert(g_resume);
    return "CG_SLOW(" + hex_literal(g_resume) + ")";
}
}  // namespace

void set_register_form(const RegisterForm& form) { g_form = form; }

void set_resume(bool resumable, uint32_t address) {
    g_resumable = resumable;
    g_resume = address;
}

std::string load_text(unsigned bytes, const std::string& ea, const ValueUse& assign) {
    const char* n = size_suffix(bytes);
    if (!checked_form()) {
        const std::string value = std::string("cg::load") + n + "(view, " + ea + ")";
        return assign ? assign(value) : "(void)" + value + ";";
    }
    const std::string test = std::string("cg::load_at(view.limit") + n + ", " + ea + ", o)";
    if (!assign)
        return "{ uint32_t o; if (!" + test + ") [[unlikely]] " + slow_exit() + " }";
    return "{ uint32_t o; if (" + test + ") [[likely]] { " + assign(std::string("cg::ram") + n + "(view, o)") +
           " } else " + slow_exit() + " }";
}

std::string store_text(unsigned bytes, const std::string& ea, const std::string& value) {
    const char* n = size_suffix(bytes);
    if (!checked_form())
        return std::string("cg::store") + n + "(view, " + ea + ", " + value + ");";
    return std::string("{ uint32_t o; if (cg::store_at(view.store_bound") + n + ", " + ea + ", o)) [[likely]] cg::set_ram" +
           n + "(view, o, " + value + "); else " + slow_exit() + " }";
}

std::string gpr(unsigned n) {
    if (n == 0)
        return "0u";
    if (g_form.locals) {
        if (g_form.used != nullptr)
            g_form.used->insert(n);
        return "r" + std::to_string(n);
    }
    return "ctx.gpr[" + std::to_string(n) + "]";
}

std::string set_gpr(unsigned n, const std::string& value) {
    if (n == 0)
        return std::string();
    if (g_form.locals && g_form.written != nullptr)
        g_form.written->insert(n);
    return gpr(n) + " = " + value + ";";
}

std::string hex_literal(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08Xu", value);
    return buffer;
}

std::string string_literal(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u >= 0x7F || c == '?') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

InstructionCode report_and_end(uint32_t address, uint32_t word, const std::string& name_expression) {
    InstructionCode code;
    code.text = "ctx.pc = " + hex_literal(address) + "; CG_FLUSH runtime.api->unsupported(runtime, " +
                hex_literal(address) + ", " + hex_literal(word) + ", " + name_expression + "); return 0u;";
    code.ends = true;
    return code;
}

InstructionCode translate_instruction(const corvane::DecodedInstruction& insn, uint32_t address) {
    const unsigned rs = insn.rs, rt = insn.rt, rd = insn.rd, sa = insn.sa;
    const std::string s = gpr(rs), t = gpr(rt);
    const uint32_t w = insn.word;

    switch (insn.kind_value()) {
    case K::Nop:
    case K::Sync:   // one host thread: nothing to order
    case K::Cache:  // no caches to keep
        return {};

    // Immediates. addi wraps like addiu: translated additions never trap.
    case K::Addi: return text(set_gpr(rt, simm(insn) == 0 ? s : s + " + " + hex_literal(simm(insn))));
    case K::Slti:
        return text(set_gpr(rt, "(cg::s32(" + s + ") < cg::s32(" + hex_literal(simm(insn)) + ") ? 1u : 0u)"));
    case K::Sltiu: return text(set_gpr(rt, "(" + s + " < " + hex_literal(simm(insn)) + " ? 1u : 0u)"));
    case K::Andi: return text(set_gpr(rt, s + " & " + hex_literal(insn.imm16)));
    case K::Ori: return text(set_gpr(rt, s + " | " + hex_literal(insn.imm16)));
    case K::Xori: return text(set_gpr(rt, s + " ^ " + hex_literal(insn.imm16)));
    case K::Lui: return text(set_gpr(rt, hex_literal(uint32_t{insn.imm16} << 16)));

    // Three registers. add and sub wrap like addu and subu.
    case K::Add:
    case K::Addu: return text(binary(insn, "+"));
    case K::Sub:
    case K::Subu: return text(binary(insn, "-"));
    case K::And: return text(binary(insn, "&"));
    case K::Or: return text(binary(insn, "|"));
    case K::Xor: return text(binary(insn, "^"));
    case K::Nor: return text(set_gpr(rd, "~(" + s + " | " + t + ")"));
    case K::Slt: return text(set_gpr(rd, "(cg::s32(" + s + ") < cg::s32(" + t + ") ? 1u : 0u)"));
    // A register against itself is written as the constant it gives: compilers warn on x < x.
    case K::Sltu: return text(set_gpr(rd, insn.rs == insn.rt ? std::string("0u") : "(" + s + " < " + t + " ? 1u : 0u)"));
    case K::Max: return text(set_gpr(rd, "(cg::s32(" + s + ") > cg::s32(" + t + ") ? " + s + " : " + t + ")"));
    case K::Min: return text(set_gpr(rd, "(cg::s32(" + s + ") < cg::s32(" + t + ") ? " + s + " : " + t + ")"));
    case K::Movz: return text(rd == 0 ? "" : "if (" + t + " == 0u) " + set_gpr(rd, s));
    case K::Movn: return text(rd == 0 ? "" : "if (" + t + " != 0u) " + set_gpr(rd, s));

    // Shifts: immediate amounts are 0 to 31, variable ones are taken modulo 32.
    case K::Sll: return text(set_gpr(rd, sa == 0 ? t : t + " << " + std::to_string(sa)));
    case K::Srl: return text(set_gpr(rd, sa == 0 ? t : t + " >> " + std::to_string(sa)));
    case K::Sra: return text(set_gpr(rd, "cg::sra(" + t + ", " + std::to_string(sa) + ")"));
    case K::Rotr: return text(set_gpr(rd, "std::rotr(" + t + ", " + std::to_string(sa) + ")"));
    case K::Sllv: return text(set_gpr(rd, t + " << (" + s + " & 31u)"));
    case K::Srlv: return text(set_gpr(rd, t + " >> (" + s + " & 31u)"));
    case K::Srav: return text(set_gpr(rd, "cg::sra(" + t + ", " + s + " & 31u)"));
    case K::Rotrv: return text(set_gpr(rd, "std::rotr(" + t + ", static_cast<int>(" + s + " & 31u))"));

    // Allegrex bit operations.
    case K::Clz: return text(set_gpr(rd, "static_cast<uint32_t>(std::countl_zero(" + s + "))"));
    case K::Clo: return text(set_gpr(rd, "static_cast<uint32_t>(std::countl_one(" + s + "))"));
    case K::Ext: return text(set_gpr(rt, "cg::ext(" + s + ", " + std::to_string(sa) + ", " + std::to_string(rd + 1) + ")"));
    case K::Ins:
        return text(set_gpr(rt, "cg::ins(" + t + ", " + s + ", " + std::to_string(sa) + ", " + std::to_string(rd) + ")"));
    case K::Seb: return text(set_gpr(rd, "cg::sext8(" + t + ")"));
    case K::Seh: return text(set_gpr(rd, "cg::sext16(" + t + ")"));
    case K::Bitrev: return text(set_gpr(rd, "cg::bitrev(" + t + ")"));
    case K::Wsbh: return text(set_gpr(rd, "cg::wsbh(" + t + ")"));
    case K::Wsbw: return text(set_gpr(rd, "__builtin_bswap32(" + t + ")"));

    // HI and LO.
    case K::Mfhi: return text(set_gpr(rd, "ctx.hi"));
    case K::Mflo: return text(set_gpr(rd, "ctx.lo"));
    case K::Mthi: return text("ctx.hi = " + s + ";");
    case K::Mtlo: return text("ctx.lo = " + s + ";");
    case K::Mult: return text("cg::mult(ctx, " + s + ", " + t + ");");
    case K::Multu: return text("cg::multu(ctx, " + s + ", " + t + ");");
    case K::Div: return text("cg::div(ctx, " + s + ", " + t + ");");
    case K::Divu: return text("cg::divu(ctx, " + s + ", " + t + ");");
    case K::Madd: return text("cg::accumulate(ctx, cg::signed_product(" + s + ", " + t + "), true);");
    case K::Maddu: return text("cg::accumulate(ctx, uint64_t{" + s + "} * " + t + ", true);");
    case K::Msub: return text("cg::accumulate(ctx, cg::signed_product(" + s + ", " + t + "), false);");
    case K::Msubu: return text("cg::accumulate(ctx, uint64_t{" + s + "} * " + t + ", false);");

    // Loads and stores through the activation's view copy.
    case K::Lb: return load(insn, 1, "cg::sext8");
    case K::Lbu: return load(insn, 1, nullptr);
    case K::Lh: return load(insn, 2, "cg::sext16");
    case K::Lhu: return load(insn, 2, nullptr);
    case K::Lw: return load(insn, 4, nullptr);
    case K::Sb: return store(insn, 1, t);
    case K::Sh: return store(insn, 2, t);
    case K::Sw: return store(insn, 4, t);
    case K::Lwl:
    case K::Lwr: {
        const std::string call = std::string("runtime.api->") +
                                 (insn.kind_value() == K::Lwl ? "load_word_left" : "load_word_right") +
                                 "(runtime, " + effective_address(insn) + ", " + t + ")";
        return text(rt == 0 ? "(void)" + call + ";" : set_gpr(rt, call));
    }
    case K::Swl:
    case K::Swr:
        return text(std::string("runtime.api->") + (insn.kind_value() == K::Swl ? "store_word_left" : "store_word_right") +
                    "(runtime, " + effective_address(insn) + ", " + t + ");");

    case K::LvS:
    case K::SvS:
    case K::LvQ:
    case K::SvQ: return vfpu_memory(insn);

    // The runtime carries out ll, sc, the unaligned quad transfers and the rare VFPU operations.
    case K::Extra:
        return text("CG_CALL_BEGIN runtime.api->extra_instruction(runtime, ctx, " + hex_literal(address) + ", " +
                    hex_literal(w) + "); CG_CALL_END");

    case K::Break: return report_and_end(address, w, "cg::kGuestBreak");

    default: break;
    }

    InstructionCode code;
    if (translate_fpu_instruction(insn, address, code) || translate_vfpu_instruction(insn, address, code))
        return code;
    // Syscalls, traps, coprocessor 0 and words that decode to nothing.
    return report_and_end(address, w, string_literal(insn.mnemonic + " not translated"));
}

}  // namespace skelda::translator
