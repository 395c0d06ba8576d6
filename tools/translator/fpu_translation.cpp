// FPU (coprocessor 1) instructions: single precision on the host through the
// runtime's FPU routines, the same ones the interpreter uses, so translated and
// interpreted code give the same bits. Moves carry bit patterns.

#include "tools/translator/instruction_translation.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

// These helpers build C++ source text, not values: f(12) gives "ctx.fpr[12]", the register read as
// a float.
std::string f(unsigned n) { return "ctx.fpr[" + std::to_string(n) + "]"; }
std::string fbits(unsigned n) { return "cg::fbits(ctx, " + std::to_string(n) + ")"; }
// The value is pasted in as a call argument, so it may hold operators but no bare comma.
std::string set_f(unsigned n, const std::string& value) {
    return "cg::set_f(ctx, " + std::to_string(n) + ", " + value + ");";
}
std::string set_fbits(unsigned n, const std::string& value) {
    return "cg::set_fbits(ctx, " + std::to_string(n) + ", " + value + ");";
}

// The result is an integer, so it is stored as raw bits; set_f would take it as a float value.
std::string to_int(unsigned fd, unsigned fs, const char* rule) {
    return set_fbits(fd, std::string("::corvane::fpu_float_to_int_rule(::corvane::") + rule + ", ctx.fcr31, " + f(fs) + ")");
}

// The offset is signed: 0xFFFC becomes 0xFFFFFFFC, and adding that in 32 bits subtracts 4.
uint32_t simm(const corvane::DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
}

// The parentheses keep the sum whole wherever the caller pastes it.
std::string effective_address(const corvane::DecodedInstruction& insn) {
    if (insn.rs == 0)
        return hex_literal(simm(insn));
    return "(" + gpr(insn.rs) + " + " + hex_literal(simm(insn)) + ")";
}

}  // namespace

// Returns false with code untouched for any other kind, because translate_instruction then hands
// the same object to the VFPU translator.
bool translate_fpu_instruction(const corvane::DecodedInstruction& insn, uint32_t address, InstructionCode& code) {
    // fd is the sa field, fs the rd field, ft the rt field.
    const unsigned fd = insn.sa, fs = insn.rd, ft = insn.rt, rt = insn.rt;
    std::string& out = code.text;
    switch (insn.kind_value()) {
    case K::Lwc1:
        code.uses_view = true;
        // load_text puts this assignment on the success path only, so in the checked form an
        // access that takes the slow exit leaves ft unchanged.
        out = load_text(4, effective_address(insn), [ft](const std::string& value) { return set_fbits(ft, value); });
        return true;
    case K::Swc1:
        code.uses_view = true;
        out = store_text(4, effective_address(insn), fbits(ft));
        return true;
    // With rt 0, set_gpr returns empty text and the move emits nothing.
    case K::Mfc1: out = set_gpr(rt, fbits(fs)); return true;
    case K::Mtc1: out = set_fbits(fs, gpr(rt)); return true;
    case K::Cfc1:
    case K::Ctc1:
        // Only FCR31 exists; any other control register is refused as the interpreter refuses it.
        if (fs != 31) {
            // This replaces the whole result, including the text that out refers to, and marks the
            // code as ending. The inner quotes belong to the emitted string literal.
            code = report_and_end(address, insn.word,
                                  insn.kind_value() == K::Cfc1 ? "\"unsupported CFC1 control register\""
                                                               : "\"unsupported CTC1 control register\"");
        } else if (insn.kind_value() == K::Cfc1) {
            out = set_gpr(rt, "ctx.fcr31");
        } else {
            // Bits outside the mask are written as 0, not kept from the old value.
            out = "ctx.fcr31 = " + gpr(rt) + " & ::corvane::kFcr31WriteMask;";
        }
        return true;
    case K::AddS: out = set_f(fd, "::corvane::fpu_add(" + f(fs) + ", " + f(ft) + ")"); return true;
    case K::SubS: out = set_f(fd, "::corvane::fpu_sub(" + f(fs) + ", " + f(ft) + ")"); return true;
    case K::MulS: out = set_f(fd, "::corvane::fpu_mul(" + f(fs) + ", " + f(ft) + ")"); return true;
    case K::DivS: out = set_f(fd, "::corvane::fpu_div(" + f(fs) + ", " + f(ft) + ")"); return true;
    case K::SqrtS: out = set_f(fd, "::corvane::fpu_sqrt(" + f(fs) + ")"); return true;
    // Only the sign bit is cleared: 0xBF800000 (-1.0) becomes 0x3F800000, and a NaN keeps its
    // payload.
    case K::AbsS: out = set_fbits(fd, fbits(fs) + " & 0x7FFFFFFFu"); return true;
    case K::MovS: out = set_fbits(fd, fbits(fs)); return true;
    case K::NegS: out = set_fbits(fd, fbits(fs) + " ^ 0x80000000u"); return true;
    case K::RoundWS: out = to_int(fd, fs, "kFpuRoundHalfUp"); return true;
    case K::TruncWS: out = to_int(fd, fs, "kFpuTruncate"); return true;
    case K::CeilWS: out = to_int(fd, fs, "kFpuCeiling"); return true;
    case K::FloorWS: out = to_int(fd, fs, "kFpuFloor"); return true;
    case K::CvtWS: out = to_int(fd, fs, "kFpuByRoundingMode"); return true;
    // fs holds an integer here, so its bits are read, not its float value.
    case K::CvtSW: out = set_f(fd, "::corvane::fpu_int_to_float(" + fbits(fs) + ")"); return true;
    case K::CompareS:
        // The word's low four bits select the comparison: c.lt.s ends in 0x3C, which passes 12.
        out = "::corvane::fpu_set_condition(ctx, ::corvane::fpu_compare_values(" + std::to_string(insn.word & 15) +
              "u, " + f(fs) + ", " + f(ft) + "));";
        return true;
    default:
        return false;
    }
}

}  // namespace skelda::translator
