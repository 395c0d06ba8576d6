// The unit skeleton (entry, in-unit dispatch loop, exits, thunk, block table,
// registration) and the blocks of branches and jumps with their delay slots.
// Calls and transfers into another unit of the corpus are chained: a direct
// call of that unit's entry with the target's block number, or the runtime's
// chaining services; a call goes on here only when the callee came back at
// the return address on the same guest thread.

#include "tools/translator/unit_writer.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "runtime/corpus_runtime.h"
#include "runtime/decoder.h"
#include "tools/translator/instruction_translation.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

std::string label(uint32_t address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "b_%08X", address);
    return buffer;
}

std::string exit_to(uint32_t address) { return "ctx.pc = " + hex_literal(address) + "; return;"; }

uint32_t simm(const corvane::DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
}

class UnitWriter {
public:
    UnitWriter(const TranslationInput& input, const UnitPlan& unit) : input_(input), unit_(unit) {}

    std::string write(const std::string& name_space);

private:
    bool in_unit(uint32_t address) const {
        return address % 4 == 0 && address - unit_.start < 4 * unit_.words && address >= unit_.start;
    }

    // A transfer without link to a known address: a host jump within the unit.
    // An import stub's address is left to the dispatch loop, which calls the stub.
    std::string transfer(uint32_t address) {
        if (input_.is_stub_entry(address))
            return exit_to(address);
        if (!in_unit(address))
            return tail_transfer(address);
        labels_.insert(address);
        return "goto " + label(address) + ";";
    }
    // A word of another unit of this corpus, so that it can be entered directly.
    bool chainable(uint32_t address) const {
        return address % 4 == 0 && address >= input_.load_base && address < input_.end &&
               !input_.is_stub_entry(address);
    }
    // The chained transfer to a word of another unit; true when the code ran on the same thread.
    std::string chain(uint32_t address) {
        uses_view_ = true;
        const uint32_t unit = (address - input_.load_base) / kUnitBytes;
        // Units the runtime does not hold under these indexes: its services find the code.
        if (!input_.registers_units || unit >= corvane::kMaxUnits)
            return "cg::register_call(runtime, ctx, " + hex_literal(address) + ", view)";
        const uint32_t block = (address - input_.load_base) % kUnitBytes / 4 + 1;
        return "cg::chain(runtime, ctx, " + hex_literal(address) + ", " + std::to_string(unit) + "u, " +
               unit_name(unit) + "_entry, " + std::to_string(block) + ", view)";
    }
    // Into another unit: the activation ends after the chained transfer, with
    // ctx.pc as the callee left it. Outside the corpus the dispatch loop goes on.
    std::string tail_transfer(uint32_t address) {
        if (!chainable(address))
            return exit_to(address);
        return chain(address) + "; return;";
    }
    // After a call that may come back: go on at the return address only when
    // the callee returned there on the same thread. A return address outside
    // the unit is the dispatch loop's (or a chained caller's) to continue.
    std::string return_check(const std::string& called, uint32_t return_address) {
        if (!in_unit(return_address) || input_.is_stub_entry(return_address))
            return called + "; return;";
        labels_.insert(return_address);
        return "if (" + called + " && ctx.pc == " + hex_literal(return_address) + ") goto " +
               label(return_address) + "; return;";
    }

    // A call to a known address, the link already written.
    std::string call(uint32_t target, uint32_t return_address) {
        if (input_.is_stub_entry(target) || in_unit(target))
            return transfer(target);
        return call_out(target, return_address);
    }
    // A call into another unit, chained; outside the corpus the dispatch loop
    // runs the callee and comes back here at return_address.
    std::string call_out(uint32_t target, uint32_t return_address) {
        if (!chainable(target))
            return exit_to(target);
        return return_check(chain(target), return_address);
    }
    // A call through a register (target already in the entry's local): slot 1,
    // even for a target in this unit.
    std::string register_call(uint32_t return_address) {
        uses_view_ = true;
        return return_check("cg::register_call(runtime, ctx, target, view)", return_address);
    }

    InstructionCode block(uint32_t address);
    InstructionCode branch(const corvane::DecodedInstruction& insn, uint32_t address);

    const TranslationInput& input_;
    const UnitPlan unit_;
    std::set<uint32_t> labels_;
    bool uses_view_ = false;
    bool uses_jump_ = false;
};

InstructionCode UnitWriter::block(uint32_t address) {
    // A stub's own word never runs: the stub registered there stands for it.
    if (input_.is_stub_entry(address)) {
        InstructionCode code;
        code.text = exit_to(address);
        code.ends = true;
        return code;
    }
    const corvane::DecodedInstruction insn = corvane::decode_allegrex(input_.word_at(address));
    if (insn.has_delay_slot())
        return branch(insn, address);
    return translate_instruction(insn, address);
}

InstructionCode UnitWriter::branch(const corvane::DecodedInstruction& insn, uint32_t address) {
    const uint32_t slot_address = address + 4;
    const uint32_t next = address + 8;
    const corvane::DecodedInstruction slot = corvane::decode_allegrex(input_.word_at(slot_address));
    // Neither the branch nor its link takes effect, as in the interpreter.
    if (slot.is_control_flow())
        return report_and_end(slot_address, slot.word, "\"control flow in delay slot\"");

    const InstructionCode slot_code = translate_instruction(slot, slot_address);
    uses_view_ = uses_view_ || slot_code.uses_view;
    const std::string delay = slot_code.text.empty() ? "" : slot_code.text + " ";
    const std::string link = "ctx.gpr[31] = " + hex_literal(next) + "; ";
    const uint32_t jump_target = ((address + 4) & 0xF0000000u) | (insn.target26 << 2);
    const uint32_t branch_target = address + 4 + (simm(insn) << 2);

    InstructionCode code;
    code.ends = true;
    switch (insn.kind_value()) {
    case K::J: code.text = delay + transfer(jump_target); return code;
    case K::Jal: code.text = link + delay + call(jump_target, next); return code;
    case K::Jr:
        // The target is read before the delay slot runs.
        uses_jump_ = true;
        code.text = "target = " + gpr(insn.rs) + "; " + delay + "goto jump;";
        return code;
    case K::Jalr: {
        const unsigned link_register = insn.rd == 0 ? 31 : insn.rd;
        code.text = "target = " + gpr(insn.rs) + "; ctx.gpr[" + std::to_string(link_register) +
                    "] = " + hex_literal(next) + "; " + delay + register_call(next);
        return code;
    }
    default: break;
    }

    const std::string s = gpr(insn.rs), t = gpr(insn.rt);
    const unsigned cc = (insn.word >> 18) & 7;
    std::string condition;
    bool links = false;
    switch (insn.kind_value()) {
    case K::Beq: case K::Beql: condition = insn.rs == insn.rt ? "true" : s + " == " + t; break;
    case K::Bne: case K::Bnel: condition = s + " != " + t; break;
    case K::Blez: case K::Blezl: condition = "cg::s32(" + s + ") <= 0"; break;
    case K::Bgtz: case K::Bgtzl: condition = "cg::s32(" + s + ") > 0"; break;
    case K::Bltz: case K::Bltzl: condition = "cg::s32(" + s + ") < 0"; break;
    case K::Bgez: case K::Bgezl: condition = "cg::s32(" + s + ") >= 0"; break;
    case K::Bltzal: case K::Bltzall: condition = "cg::s32(" + s + ") < 0"; links = true; break;
    case K::Bgezal: case K::Bgezall: condition = "cg::s32(" + s + ") >= 0"; links = true; break;
    case K::Bc1f: case K::Bc1fl: condition = "(ctx.fcr31 & 0x00800000u) == 0u"; break;
    case K::Bc1t: case K::Bc1tl: condition = "(ctx.fcr31 & 0x00800000u) != 0u"; break;
    case K::Bvf: case K::Bvfl:
        condition = "((ctx.vfpu_control[3] >> " + std::to_string(cc) + ") & 1u) == 0u";
        break;
    default:  // Bvt, Bvtl
        condition = "((ctx.vfpu_control[3] >> " + std::to_string(cc) + ") & 1u) != 0u";
        break;
    }
    // The operands are read before the link and before the delay slot.
    std::string text = "const bool taken = " + condition + "; ";
    if (links)
        text += link;
    const std::string taken_transfer = links ? call(branch_target, next) : transfer(branch_target);
    if (corvane::DecodedInstruction::kind_is_branch_likely(insn.kind))
        text += "if (taken) { " + delay + taken_transfer + " } ";
    else
        text += delay + "if (taken) { " + taken_transfer + " } ";
    text += transfer(next);
    code.text = text;
    return code;
}

std::string UnitWriter::write(const std::string& name_space) {
    const std::string name = unit_name(unit_.index);
    std::vector<InstructionCode> blocks;
    blocks.reserve(unit_.words);
    for (uint32_t i = 0; i < unit_.words; ++i) {
        blocks.push_back(block(unit_.start + 4 * i));
        uses_view_ = uses_view_ || blocks.back().uses_view;
    }

    std::ostringstream out;
    out << "// Generated from " << input_.source_name << " (SHA-256 " << input_.sha256 << "):\n// unit "
        << unit_.index << ", " << hex_literal(unit_.start).substr(0, 10) << " to "
        << hex_literal(unit_.end() - 4).substr(0, 10) << ", " << unit_.words << " words. Do not edit.\n\n"
        << "#include \"corpus.h\"\n\nnamespace " << name_space << " {\n\n";

    out << "static const uint16_t " << name << "_blocks[" << unit_.words << "] = {";
    for (uint32_t i = 0; i < unit_.words; ++i) {
        out << (i % 16 == 0 ? "\n    " : " ");
        out << (input_.is_stub_entry(unit_.start + 4 * i) ? 0u : i + 1) << ",";
    }
    out << "\n};\n\n";

    out << "void " << name << "_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, "
           "uint16_t block, ::corvane::AotFastView& view) {\n"
        << "    namespace cg = ::corvane::gen;\n";
    if (!uses_view_)
        out << "    (void)view;\n";
    out << "    uint32_t target = ctx.pc;\n";
    if (uses_jump_)
        out << "    uint32_t redispatch = 0;\n";
    out << "    uint32_t b = block;\n"
        << "    if (b != 0)\n        goto dispatch;\n";
    if (uses_jump_)
        out << "lookup:\n";
    out << "    b = cg::find_block(target, " << hex_literal(unit_.start) << ", " << hex_literal(4 * unit_.words) << ", "
        << name << "_blocks);\n"
        << "dispatch:\n"
        << "    switch (b) {\n"
        << "    default:\n        goto invalid;\n";
    for (uint32_t i = 0; i < unit_.words; ++i) {
        const uint32_t address = unit_.start + 4 * i;
        out << "    case " << i + 1 << ":";
        if (labels_.count(address) != 0)
            out << " " << label(address) << ":";
        const InstructionCode& code = blocks[i];
        if (code.text.empty()) {
            out << " {}\n";
        } else {
            out << " { " << code.text << " }\n";
        }
        if (!code.ends && i + 1 < unit_.words)
            out << "        [[fallthrough]];\n";
    }
    out << "    }\n"
        << "    " << exit_to(unit_.end()) << "\n";
    if (uses_jump_)
        out << "jump:\n"
            << "    if (++redispatch >= cg::kRedispatchLimit) {\n        ctx.pc = target;\n        return;\n    }\n"
            << "    goto lookup;\n";
    out << "invalid:\n";
    if (uses_jump_)
        out << "    if (redispatch != 0) {\n        ctx.pc = target;\n        return;\n    }\n";
    out << "    runtime.api->unsupported(runtime, ctx.pc, 0u, cg::kInvalidEntry);\n"
        << "}\n\n";

    out << "void " << name << "(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx) {\n"
        << "    ::corvane::AotFastView view = runtime.view;\n"
        << "    " << name << "_entry(runtime, ctx, 0, view);\n"
        << "}\n\n";

    out << "void register_recomp_unit_" << unit_.index << "(::corvane::CorpusRuntime& runtime) {\n"
        << "    runtime.api->register_unit(runtime, " << unit_.index << "u, " << hex_literal(unit_.start) << ", "
        << hex_literal(kUnitBytes) << ", " << name << ", " << name << "_entry);\n"
        << "    for (uint32_t address = " << hex_literal(unit_.start) << "; address != " << hex_literal(unit_.end())
        << "; address += 4)\n"
        << "        runtime.api->register_function(runtime, address, " << name << ", \"recomp_unit_" << name
        << "\");\n"
        << "}\n\n"
        << "}  // namespace " << name_space << "\n";
    return out.str();
}

}  // namespace

UnitPlan plan_unit(const TranslationInput& input, uint32_t index) {
    UnitPlan unit;
    unit.index = index;
    unit.start = input.load_base + index * kUnitBytes;
    const uint32_t remaining = (input.end - unit.start) / 4;
    unit.words = remaining < kUnitWords ? remaining : kUnitWords;
    return unit;
}

std::string unit_name(uint32_t index) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "recomp_unit_%04u", index);
    return buffer;
}

std::string write_unit_source(const TranslationInput& input, const UnitPlan& unit, const std::string& name_space) {
    return UnitWriter(input, unit).write(name_space);
}

}  // namespace skelda::translator
