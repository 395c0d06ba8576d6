/*
 * Tracks what a straight run of MIPS words leaves in each register as a sum modulo 2^32, and
 * prints those sums as C++ statements. Applying a word reads its operands as sums, combines them
 * and stores the result, so a later word sees earlier results already expanded to entry registers.
 * Words must therefore be applied in program order before the text is taken.
 */
#include "tools/translator/linear_runs.h"

#include <bit>
#include <vector>

#include "tools/translator/instruction_translation.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

// Coefficients that cancel modulo 2^32 are erased, so the number of terms counts only registers
// that still matter: r4 * 4 + r4 becomes r4 * 5, and r4 - r4 leaves no term.
LinearValue sum(LinearValue a, const LinearValue& b, bool subtract) {
    for (const auto& [reg, coefficient] : b.terms) {
        // A register missing from a starts at 0 here, so subtracting r5 gives it the coefficient
        // 0xFFFFFFFF, which is -1.
        uint32_t& c = a.terms[reg];
        c = subtract ? c - coefficient : c + coefficient;
        if (c == 0)
            a.terms.erase(reg);
    }
    a.constant = subtract ? a.constant - b.constant : a.constant + b.constant;
    return a;
}

// A coefficient shifted out entirely is dropped: 0x80000000 << 1 is 0. The amount must stay below
// 32, since C++ leaves wider shifts undefined.
LinearValue shifted(LinearValue a, unsigned amount) {
    std::map<unsigned, uint32_t> terms;
    for (const auto& [reg, coefficient] : a.terms)
        if (const uint32_t c = coefficient << amount; c != 0)
            terms[reg] = c;
    a.terms = std::move(terms);
    a.constant <<= amount;
    return a;
}

LinearValue constant(uint32_t value) {
    LinearValue v;
    v.constant = value;
    return v;
}

// The register's source times a coefficient: itself, a shift for a power of two, else a product.
std::string term(unsigned reg, uint32_t coefficient) {
    if (coefficient == 1)
        return gpr(reg);
    if (std::has_single_bit(coefficient))
        return "(" + gpr(reg) + " << " + std::to_string(std::countr_zero(coefficient)) + ")";
    return gpr(reg) + " * " + hex_literal(coefficient);
}

std::string expression(const LinearValue& v) {
    std::string text;
    for (const auto& [reg, coefficient] : v.terms) {
        // The negative of a power of two (of 1 too) as a subtraction of the register or its shift.
        const bool negative = std::has_single_bit(0u - coefficient);
        // The coefficient 0xFFFFFFFC negates to 4, so it prints as minus (r << 2). 0x80000000 is
        // its own negative and also takes this path, with the same result modulo 2^32.
        const std::string t = term(reg, negative ? 0u - coefficient : coefficient);
        if (text.empty())
            text = negative ? "0u - " + t : t;
        else
            text += (negative ? " - " : " + ") + t;
    }
    if (text.empty())
        return hex_literal(v.constant);
    if (v.constant != 0)
        text += " + " + hex_literal(v.constant);
    return text;
}

}  // namespace

// An unwritten register stands for its entry value, with coefficient 1; r0 is the empty sum, which
// is 0.
LinearValue LinearRun::value_of(unsigned reg) const {
    if (reg == 0)
        return {};
    if (const auto found = written_.find(reg); found != written_.end())
        return found->second;
    LinearValue v;
    v.terms[reg] = 1;
    return v;
}

void LinearRun::write(unsigned reg, LinearValue value) {
    ++writes_;
    if (reg != 0)
        written_[reg] = std::move(value);
}

bool LinearRun::apply(const corvane::DecodedInstruction& insn) {
    const unsigned rs = insn.rs, rt = insn.rt, rd = insn.rd;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
    switch (insn.kind_value()) {
    case K::Nop: break;
    // addiu only: addi (opcode 8) is left as it stands.
    case K::Addi:
        // addi traps on signed overflow, an effect no sum can carry.
        if ((insn.word >> 26) != 9)
            return false;
        write(rt, sum(value_of(rs), constant(simm), false));
        break;
    case K::Addu: write(rd, sum(value_of(rs), value_of(rt), false)); break;
    case K::Subu: write(rd, sum(value_of(rs), value_of(rt), true)); break;
    case K::Sll: write(rd, shifted(value_of(rt), insn.sa)); break;
    case K::Or:
        // An or is linear only when it is a move: one operand is r0, or both are the same
        // register.
        if (rs != 0 && rt != 0 && rs != rt)
            return false;
        write(rd, value_of(rs == 0 ? rt : rs));
        break;
    case K::Xor:
        if (rs != 0 && rt != 0)
            return false;
        write(rd, value_of(rs == 0 ? rt : rs));
        break;
    case K::Ori:
    case K::Xori:
        if (rs != 0)
            return false;
        write(rt, constant(insn.imm16));
        break;
    case K::Lui: write(rt, constant(uint32_t{insn.imm16} << 16)); break;
    default: return false;
    }
    ++words_;
    return true;
}

bool LinearRun::worth_folding() const {
    if (writes_ <= written_.size())
        return false;
    for (const auto& [reg, value] : written_)
        if (value.terms.size() > 2)
            return false;
    return true;
}

// The braces keep the sum names local to this run. For sll r2, r4, 2 and then addu r2, r2, r4, the
// one sum is r4 times 5.
std::string LinearRun::text() const {
    // Every sum reads the registers as they were on entry: all are taken before any is written.
    std::string text = "{ ";
    for (const auto& [reg, value] : written_)
        text += "const uint32_t sum" + std::to_string(reg) + " = " + expression(value) + "; ";
    for (const auto& [reg, value] : written_)
        text += set_gpr(reg, "sum" + std::to_string(reg)) + " ";
    return text + "}";
}

}  // namespace skelda::translator
