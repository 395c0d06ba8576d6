#pragma once
// The Allegrex decoder: one 32-bit instruction word to its kind, fields and mnemonic.
// Pure and total: every word yields a record. The interpreter, the extra
// instructions and the program analysis all decode through it.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The 163 instruction kinds. Grouped kinds (one value for several operations)
// carry the particular operation in the record's mnemonic.
enum class InstructionKind : uint32_t {
    Nop = 0, Addi, Slti, Sltiu, Andi, Ori, Xori, Lui,
    Add, Addu, Sub, Subu, And, Or, Xor, Nor, Slt, Sltu, Max, Min, Movz, Movn,       // 8..21
    Sll, Srl, Sra, Rotr, Sllv, Srlv, Srav, Rotrv,                                   // 22..29
    Clz, Clo, Ext, Ins, Seb, Seh, Bitrev, Wsbh, Wsbw, Sync,                         // 30..39
    Lw, Lwl, Lwr, Sw, Swl, Swr, Lh, Lhu, Sh, Lb, Lbu, Sb, Lwc1, Swc1, Cache,        // 40..54
    Beq, Bne, Beql, Bnel, Blez, Bgtz, Blezl, Bgtzl,                                 // 55..62
    Bltz, Bgez, Bltzl, Bgezl, Bltzal, Bgezal, Bltzall, Bgezall,                     // 63..70
    J, Jal, Jr, Jalr,                                                               // 71..74
    Mfhi, Mflo, Mthi, Mtlo, Mult, Multu, Div, Divu, Madd, Maddu, Msub, Msubu,       // 75..86
    Mfc1, Mtc1, Cfc1, Ctc1,                                                         // 87..90
    AddS, SubS, MulS, DivS, SqrtS, AbsS, MovS, NegS,                                // 91..98
    RoundWS, TruncWS, CeilWS, FloorWS, CvtWS, CvtSW, CompareS,                      // 99..105
    Bc1f, Bc1t, Bc1fl, Bc1tl, Bvf, Bvt, Bvfl, Bvtl,                                 // 106..113
    Mfv, Mtv, Vpfx, ViimS, VfimS, Vh2f, Vf2h, Vf2i, Vi2f,                           // 114..122
    VIntWiden, VIntNarrow, Vrnd, Vt5650, Vmidt, Vmmov, VmInit, Vidt, Vcst,          // 123..131
    Vocp, VfadVavg, Vrot, Vtfm, VzeroVone, VArith, Vscl, Vdot, Vhdp, Vcmp,          // 132..141
    VminVmax, VCompareSet, Vcmov, VUnary, Vmmul, Vmscl, VcrspVqmul, VcrsT,          // 142..149
    LvS, SvS, LvQ, SvQ, Vsgn, Vsocp, Vbfy1, Syscall, Break, Vflush,                 // 150..159
    Extra,       // 160: the runtime's shared extra-instruction function carries it out
    VfpuGroup,   // 161: VFPU group recognised, operation not decoded
    Undecoded,   // 162
};
inline constexpr uint32_t kInstructionKindCount = 163;
static_assert(static_cast<uint32_t>(InstructionKind::Undecoded) + 1 == kInstructionKindCount);

struct DecodedInstruction {
    uint32_t kind = static_cast<uint32_t>(InstructionKind::Undecoded);
    uint32_t word = 0;
    uint32_t rs = 0;        // bits 21..25
    uint32_t rt = 0;        // bits 16..20
    uint32_t rd = 0;        // bits 11..15
    uint32_t sa = 0;        // bits 6..10
    uint16_t imm16 = 0;     // bits 0..15, unsigned; users sign-extend
    uint32_t target26 = 0;  // bits 0..25
    std::string mnemonic;   // at most 12 characters: held in the string's own buffer

    InstructionKind kind_value() const { return static_cast<InstructionKind>(kind); }
    bool has_delay_slot() const { return kind_has_delay_slot(kind); }
    bool is_control_flow() const { return kind_is_control_flow(kind); }

    // Integer branches and jumps (55..74) and the FPU/VFPU branches (106..113).
    static constexpr bool kind_has_delay_slot(uint32_t k) {
        return (k >= 55 && k <= 74) || (k >= 106 && k <= 113);
    }
    // Every delay-slot kind and syscall; break is not control flow.
    static constexpr bool kind_is_control_flow(uint32_t k) {
        return kind_has_delay_slot(k) || k == static_cast<uint32_t>(InstructionKind::Syscall);
    }
    // The delay slot runs only when the branch is taken.
    static constexpr bool kind_is_branch_likely(uint32_t k) {
        switch (static_cast<InstructionKind>(k)) {
        case InstructionKind::Beql: case InstructionKind::Bnel:
        case InstructionKind::Blezl: case InstructionKind::Bgtzl:
        case InstructionKind::Bltzl: case InstructionKind::Bgezl:
        case InstructionKind::Bltzall: case InstructionKind::Bgezall:
        case InstructionKind::Bc1fl: case InstructionKind::Bc1tl:
        case InstructionKind::Bvfl: case InstructionKind::Bvtl:
            return true;
        default:
            return false;
        }
    }
};

DecodedInstruction decode_allegrex(uint32_t word);

// The kind and the mnemonic alone, without building a record; the mnemonic is
// a static text. decode_allegrex is this plus the field extraction.
struct DecodedKind {
    uint32_t kind;
    const char* mnemonic;
};
DecodedKind decode_allegrex_kind(uint32_t word);

// Extra instructions: classes 1..23 (0 = not one). See extra_instruction_name.
uint8_t classify_extra_instruction(uint32_t word);
inline constexpr unsigned kExtraInstructionClassCount = 24;
// The name table, indexed by class; entry 0 is empty.
extern const std::string_view kExtraInstructionNames[kExtraInstructionClassCount];
// The name of the word's class; empty when the word is not an extra instruction.
std::string_view extra_instruction_name(uint32_t word);

}  // namespace corvane
