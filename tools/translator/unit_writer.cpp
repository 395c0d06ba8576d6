// The unit skeleton (entry, in-unit dispatch loop, exits, thunk, block table,
// registration) and the blocks of branches and jumps with their delay slots.
// A unit's code comes in two forms. The fast form has a case label only where
// code can be entered (the program analysis's entries, the targets of the
// unit's branches and jumps, return addresses) and holds guest registers in
// locals; the context form has a case for every other word and runs from it
// until it reaches a labelled word, where the fast form takes over. The entry
// goes back and forth between them, so that entering at any word runs the
// code from that word on. The fast form's memory accesses reach guest RAM
// directly and call nothing: any other access (another region, a fault, a
// store under a write watch) writes the registers back and hands its word to
// the context form, which makes it through the runtime, so no host call sits
// in the fast form's loops to make their registers spill.
// Calls and transfers into another unit of the corpus are chained: a direct
// call of that unit's entry with the target's block number, or the runtime's
// chaining services; a call goes on here only when the callee came back at
// the return address on the same guest thread.

#include "tools/translator/unit_writer.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "runtime/corpus_runtime.h"
#include "runtime/decoder.h"
#include "tools/translator/instruction_translation.h"
#include "tools/translator/linear_runs.h"
#include "tools/translator/vfpu_translation.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;

// cg::kResumeBlock of the generated code: added to the block number of a word
// that the fast form hands to the context form.
constexpr uint32_t kResumeBlock = 0x10000;

std::string label(uint32_t address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "b_%08X", address);
    return buffer;
}

std::string exit_to(uint32_t address) { return "ctx.pc = " + hex_literal(address) + "; CG_LEAVE"; }

uint32_t simm(const corvane::DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
}

class UnitWriter {
public:
    UnitWriter(const TranslationInput& input, const UnitPlan& unit) : input_(input), unit_(unit) {
        for (uint32_t address : input.entered)
            if (in_unit(address) && !input.is_stub_entry(address))
                labels_.insert(address);
    }

    UnitSources write(const std::string& name_space);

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
        targets_.insert(address);
        return fast_ ? "goto " + label(address) + ";" : "return " + std::to_string(block_of(address)) + "u;";
    }
    uint32_t block_of(uint32_t address) const { return (address - unit_.start) / 4 + 1; }
    // The view that calls into the runtime and other units take.
    const char* shared_view() const { return fast_ ? "shared_view" : "view"; }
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
            return "cg::register_call(runtime, ctx, " + hex_literal(address) + ", " + shared_view() + ")";
        const uint32_t block = (address - input_.load_base) % kUnitBytes / 4 + 1;
        return "cg::chain(runtime, ctx, " + hex_literal(address) + ", " + std::to_string(unit) + "u, " +
               unit_name(unit) + "_entry, " + std::to_string(block) + ", " + shared_view() + ")";
    }
    // Into another unit: the activation ends after the chained transfer, with
    // ctx.pc as the callee left it. Outside the corpus the dispatch loop goes on.
    std::string tail_transfer(uint32_t address) {
        if (!chainable(address))
            return exit_to(address);
        return "CG_CALL_BEGIN " + chain(address) + "; return 0u;";
    }
    // After a call that may come back: go on at the return address only when
    // the callee returned there on the same thread. A return address outside
    // the unit is the dispatch loop's (or a chained caller's) to continue.
    std::string return_check(const std::string& called, uint32_t return_address) {
        if (!in_unit(return_address) || input_.is_stub_entry(return_address))
            return "CG_CALL_BEGIN " + called + "; return 0u;";
        labels_.insert(return_address);
        if (!fast_)
            return "if (" + called + " && ctx.pc == " + hex_literal(return_address) + ") return " +
                   std::to_string(block_of(return_address)) + "u; return 0u;";
        return "CG_CALL_BEGIN if (" + called + " && ctx.pc == " + hex_literal(return_address) +
               ") { CG_CALL_END goto " + label(return_address) + "; } return 0u;";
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
        return return_check(std::string("cg::register_call(runtime, ctx, target, ") + shared_view() + ")",
                            return_address);
    }

    InstructionCode block(uint32_t address);
    InstructionCode branch(const corvane::DecodedInstruction& insn, uint32_t address);
    std::vector<InstructionCode> blocks();
    void fold_linear_runs(std::vector<InstructionCode>& code);
    void split_fast_form(const std::vector<InstructionCode>& code);
    void mark_live(const std::vector<InstructionCode>& code);
    void label_transfers_between_parts(const std::vector<InstructionCode>& code);
    std::string fast_name(const std::string& name, size_t part) const {
        return parts_.size() == 1 ? name + "_fast" : name + "_fast_" + std::to_string(part);
    }
    static std::string fast_signature(const std::string& function) {
        return "uint32_t " + function +
               "(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint32_t b, uint32_t& redispatch, "
               "::corvane::AotFastView& shared_view)";
    }
    static std::string context_signature(const std::string& function) {
        return "uint32_t " + function +
               "(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint32_t b, uint32_t& redispatch, "
               "::corvane::AotFastView& view)";
    }
    void write_fast(std::ostream& out, const std::string& name, const std::vector<InstructionCode>& code,
                    size_t part);
    std::vector<uint32_t> context_parts(const std::vector<InstructionCode>& code) const;
    void write_context(UnitSources& sources, const std::string& heading, const std::string& name_space,
                       const std::string& name, const std::vector<InstructionCode>& code);
    void write_context_part(std::ostream& out, const std::string& function, const std::vector<InstructionCode>& code,
                            uint32_t first, uint32_t end);
    void write_dispatch_tail(std::ostream& out, bool fast);

    const TranslationInput& input_;
    const UnitPlan unit_;
    std::set<uint32_t> labels_;   // entries from outside: the fast form's cases
    std::set<uint32_t> targets_;  // targets of the unit's own transfers: labels of the fast form
    std::set<unsigned> registers_;  // guest registers the fast form names
    std::set<unsigned> written_;    // and those it writes: only these go back to the context
    std::set<uint32_t> resumed_;    // words the context form carries out for the fast form's accesses
    // The fast form's functions: each the words from its first index to the next one's.
    std::vector<uint32_t> parts_{0};
    // The words an entry of the fast form reaches; the others are left to the context form.
    std::vector<bool> live_;
    // Per part, the labels of other parts that its code transfers to.
    std::vector<std::set<uint32_t>> away_;
    // The labels the fast form's last VFPU prefix analysis took for entries.
    std::set<uint32_t> prefix_entries_;
    bool fast_ = true;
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
    set_resume(true, address);
    return translate_instruction(insn, address);
}

InstructionCode UnitWriter::branch(const corvane::DecodedInstruction& insn, uint32_t address) {
    const uint32_t slot_address = address + 4;
    const uint32_t next = address + 8;
    const corvane::DecodedInstruction slot = corvane::decode_allegrex(input_.word_at(slot_address));
    // Neither the branch nor its link takes effect, as in the interpreter.
    if (slot.is_control_flow())
        return report_and_end(slot_address, slot.word, "\"control flow in delay slot\"");

    // A delay slot's access that leaves guest RAM runs again with its branch, which reads
    // what it read before: only a link written over the branch's own source would differ.
    const bool links_over_source =
        (insn.kind_value() == K::Jalr && (insn.rd == 0 ? 31u : insn.rd) == insn.rs) ||
        ((insn.kind_value() == K::Bltzal || insn.kind_value() == K::Bgezal || insn.kind_value() == K::Bltzall ||
          insn.kind_value() == K::Bgezall) &&
         insn.rs == 31);
    set_resume(!links_over_source, address);
    const InstructionCode slot_code = translate_instruction(slot, slot_address);
    uses_view_ = uses_view_ || slot_code.uses_view;
    const std::string delay = slot_code.text.empty() ? "" : slot_code.text + " ";
    // Only a linking branch writes ra: the fast form holds ra only in units that write it.
    const auto link = [&] { return set_gpr(31, hex_literal(next)) + " "; };
    const uint32_t jump_target = ((address + 4) & 0xF0000000u) | (insn.target26 << 2);
    const uint32_t branch_target = address + 4 + (simm(insn) << 2);

    InstructionCode code;
    code.ends = true;
    switch (insn.kind_value()) {
    case K::J: code.text = delay + transfer(jump_target); return code;
    case K::Jal: code.text = link() + delay + call(jump_target, next); return code;
    case K::Jr:
        // The target is read before the delay slot runs.
        uses_jump_ = true;
        code.text = "target = " + gpr(insn.rs) + "; " + delay + "goto jump;";
        return code;
    case K::Jalr: {
        const unsigned link_register = insn.rd == 0 ? 31 : insn.rd;
        code.text = "target = " + gpr(insn.rs) + "; " + set_gpr(link_register, hex_literal(next)) + " " + delay +
                    register_call(next);
        return code;
    }
    default: break;
    }

    const std::string s = gpr(insn.rs), t = gpr(insn.rt);
    const unsigned cc = (insn.word >> 18) & 7;
    std::string condition;
    bool links = false;
    switch (insn.kind_value()) {
    // A register against itself is written as the constant it gives: compilers warn on x != x.
    case K::Beq: case K::Beql: condition = insn.rs == insn.rt ? "true" : s + " == " + t; break;
    case K::Bne: case K::Bnel: condition = insn.rs == insn.rt ? "false" : s + " != " + t; break;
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
        text += link();
    const std::string taken_transfer = links ? call(branch_target, next) : transfer(branch_target);
    if (corvane::DecodedInstruction::kind_is_branch_likely(insn.kind))
        text += "if (taken) { " + delay + taken_transfer + " } ";
    else
        text += delay + "if (taken) { " + taken_transfer + " } ";
    text += transfer(next);
    code.text = text;
    return code;
}

std::vector<InstructionCode> UnitWriter::blocks() {
    std::vector<InstructionCode> code;
    code.reserve(unit_.words);
    // The fast form knows the VFPU prefixes where all its paths to a word leave them known;
    // every label it has so far is a word entered from outside (as are return addresses).
    const std::vector<VfpuPrefixState> prefixes =
        fast_ ? vfpu_prefix_states(input_, unit_.start, unit_.words, labels_) : std::vector<VfpuPrefixState>();
    for (uint32_t i = 0; i < unit_.words; ++i) {
        set_vfpu_prefix_state(fast_ ? prefixes[i] : VfpuPrefixState::unknown());
        code.push_back(block(unit_.start + 4 * i));
        uses_view_ = uses_view_ || code.back().uses_view;
    }
    set_vfpu_prefix_state(VfpuPrefixState::unknown());
    if (fast_)
        prefix_entries_ = labels_;
    return code;
}

// In the fast form, a run of words that only add, subtract, shift by constants
// and move (a multiplication by a constant, as a MIPS compiler writes one)
// becomes one sum per register at its first word, where no word after the first
// can be entered: the words in between run only in sequence, and nothing reads
// the registers there.
void UnitWriter::fold_linear_runs(std::vector<InstructionCode>& code) {
    const auto entered = [&](uint32_t address) { return labels_.count(address) != 0 || targets_.count(address) != 0; };
    bool reachable = false;  // as write_fast lays the words out
    for (uint32_t i = 0; i < unit_.words;) {
        const uint32_t address = unit_.start + 4 * i;
        if (!reachable && !entered(address)) {
            ++i;
            continue;
        }
        LinearRun run;
        uint32_t end = i;
        for (; end < unit_.words; ++end) {
            const uint32_t at = unit_.start + 4 * end;
            if ((end > i && entered(at)) || input_.is_stub_entry(at) ||
                !run.apply(corvane::decode_allegrex(input_.word_at(at))))
                break;
        }
        if (end - i >= 2 && run.worth_folding()) {
            code[i].text = run.text();
            for (uint32_t k = i + 1; k < end; ++k) code[k].text.clear();
            reachable = true;
            i = end;
            continue;
        }
        reachable = !code[i].ends;
        ++i;
    }
}

// The fast form in functions of at most kPartTextBytes of code each: the host compiler's
// time grows faster than the size of a function, and a unit of straight-line VFPU code
// (thousands of words, each a few inlined vector operations) as one function takes it over a
// minute. Where a part ends in the middle of a straight run, the word after it becomes a label
// of the next part, entered as any label is; a transfer to another part's word goes through
// the entry loop to that word's label. Such a label is entered from outside as any other
// (the context form runs up to it, a register jump's lookup finds it), so the fast form is
// written again with the VFPU prefixes unknown there, in the same parts: the prefixes change
// what a word's code tests, never where it goes. A unit of several parts writes each part
// after the first in a source of its own, so that no one compile takes a whole unit of such
// code (half a minute for g++ at -O2); the shards then share the sources out by size.
constexpr size_t kPartTextBytes = 128 * 1024;

// The words of the unit that a block's code jumps to within the fast form.
std::vector<uint32_t> fast_transfers(const InstructionCode& code, uint32_t unit_start) {
    std::vector<uint32_t> found;
    const std::string& text = code.text;
    for (size_t at = text.find("goto b_"); at != std::string::npos; at = text.find("goto b_", at + 1))
        found.push_back((uint32_t(std::stoul(text.substr(at + 7, 8), nullptr, 16)) - unit_start) / 4);
    return found;
}

// The words an entry reaches, by falling through or by a transfer within the unit: the
// rest is code the host compiler drops, and neither counts nor may become an entry.
void UnitWriter::mark_live(const std::vector<InstructionCode>& code) {
    const auto transfers = [&](uint32_t i) { return fast_transfers(code[i], unit_.start); };
    std::vector<bool>& live = live_;
    live.assign(unit_.words, false);
    std::vector<uint32_t> pending;
    for (const uint32_t address : labels_) {
        live[(address - unit_.start) / 4] = true;
        pending.push_back((address - unit_.start) / 4);
    }
    while (!pending.empty()) {
        const uint32_t i = pending.back();
        pending.pop_back();
        std::vector<uint32_t> next = transfers(i);
        if (!code[i].ends && i + 1 < unit_.words)
            next.push_back(i + 1);
        for (const uint32_t n : next) {
            if (n < unit_.words && !live[n]) {
                live[n] = true;
                pending.push_back(n);
            }
        }
    }
}

void UnitWriter::split_fast_form(const std::vector<InstructionCode>& code) {
    mark_live(code);
    const std::vector<bool>& live = live_;
    size_t size = 0;
    for (uint32_t i = 0; i < unit_.words; ++i) {
        if (!live[i])
            continue;
        // The labelled table holds part numbers in a byte.
        if (size >= kPartTextBytes && parts_.size() < 255) {
            parts_.push_back(i);
            size = 0;
            if (i > 0 && live[i - 1] && !code[i - 1].ends)
                labels_.insert(unit_.start + 4 * i);
        }
        size += code[i].text.size();
    }
    label_transfers_between_parts(code);
}

// A transfer to another part's word goes through that word's label.
void UnitWriter::label_transfers_between_parts(const std::vector<InstructionCode>& code) {
    const auto transfers = [&](uint32_t i) { return fast_transfers(code[i], unit_.start); };
    const std::vector<bool>& live = live_;
    away_.assign(parts_.size(), {});
    if (parts_.size() == 1)
        return;
    for (size_t part = 0; part < parts_.size(); ++part) {
        const uint32_t first = parts_[part];
        const uint32_t end = part + 1 < parts_.size() ? parts_[part + 1] : unit_.words;
        for (uint32_t i = first; i < end; ++i) {
            if (!live[i])
                continue;  // not written
            for (const uint32_t target : transfers(i)) {
                if (target < first || target >= end) {
                    labels_.insert(unit_.start + 4 * target);
                    away_[part].insert(unit_.start + 4 * target);
                }
            }
        }
    }
}

// After the switch: running past the last word, and the lookup of a register
// jump's target (never the activation's first lookup, so a target without a
// block hands itself back).
void UnitWriter::write_dispatch_tail(std::ostream& out, bool fast) {
    out << "    ctx.pc = " << hex_literal(unit_.end()) << "; CG_LEAVE\n";
    if (!uses_jump_)
        return;
    out << "jump:\n"
        << "    if (++redispatch >= cg::kRedispatchLimit) {\n        ctx.pc = target;\n        CG_LEAVE\n    }\n"
        << "    b = cg::find_block(target, " << hex_literal(unit_.start) << ", " << hex_literal(4 * unit_.words) << ", "
        << unit_name(unit_.index) << "_blocks);\n"
        << "    if (b - 1u >= " << unit_.words << "u) {\n        ctx.pc = target;\n        CG_LEAVE\n    }\n";
    out << (fast ? "    goto dispatch;\n" : "    return b;\n");
}

void UnitWriter::write_fast(std::ostream& out, const std::string& name, const std::vector<InstructionCode>& code,
                            size_t part) {
    const uint32_t first = parts_[part];
    const bool last = part + 1 == parts_.size();
    const uint32_t end = last ? unit_.words : parts_[part + 1];
    std::string flush, reload;
    for (unsigned r : registers_) {
        if (written_.count(r) != 0)
            flush += " ctx.gpr[" + std::to_string(r) + "] = r" + std::to_string(r) + ";";
        reload += " r" + std::to_string(r) + " = ctx.gpr[" + std::to_string(r) + "];";
    }
    out << "#define CG_FLUSH" << flush << "\n#define CG_RELOAD" << reload << "\n"
        << "#define CG_CALL_BEGIN CG_FLUSH live = false;\n#define CG_CALL_END CG_RELOAD live = true;\n"
        << "#define CG_LEAVE goto leave;\n"
        << "#define CG_SLOW(address) { b = ((address) - " << hex_literal(unit_.start)
        << ") / 4u + 1u + cg::kResumeBlock; goto slow_leave; }\n\n";
    if (parts_.size() == 1)
        out << "// The fast form: entered at a labelled block; answers 0 when the activation is over, or the\n"
               "// unlabelled block the context form goes on at.\n";
    else
        out << "// Part " << part << " of the fast form, from " << hex_literal(unit_.start + 4 * first)
            << ": entered at one of its labelled\n// blocks; answers 0 when the activation is over, or the block "
               "that another part or the context\n// form goes on at.\n";
    // Parts are called through the unit's table of parts from the unit's own source.
    out << (parts_.size() == 1 ? "static " : "") << fast_signature(fast_name(name, part)) << " {\n"
        << "    namespace cg = ::corvane::gen;\n"
        << "    const cg::LocalView view(shared_view);\n"
        << "    (void)view;\n    (void)redispatch;\n"
        << "    uint32_t target = 0;\n    (void)target;\n";
    for (unsigned r : registers_)
        out << "    uint32_t r" << r << " = ctx.gpr[" << r << "];\n";
    out << "    bool live = true;  // the locals hold the guest registers\n"
        << "    try {\n";
    if (uses_jump_)
        out << "dispatch:\n";
    out << "    switch (b) {\n"
        << "    default:\n        CG_FLUSH\n        return b;\n";
    bool reachable = false;  // the previous word's code falls through to this one
    for (uint32_t i = first; i < end; ++i) {
        const uint32_t address = unit_.start + 4 * i;
        const bool labelled = labels_.count(address) != 0;
        const bool target = targets_.count(address) != 0;
        if (!live_[i]) {
            // No entry of the fast form reaches it: only the context form has it.
            reachable = false;
            continue;
        }
        if (labelled) {
            if (reachable)
                out << "        [[fallthrough]];\n";
            out << "    case " << i + 1 << ": " << label(address) << ":";
        } else if (target) {
            out << "    " << label(address) << ":";
        } else {
            out << "   ";
        }
        const InstructionCode& c = code[i];
        out << (c.text.empty() ? " {}\n" : " { " + c.text + " }\n");
        reachable = !c.ends;
    }
    out << "    }\n";
    // Running on into the next part, or to another part's label: through the entry loop.
    if (!last && reachable)
        out << "    CG_FLUSH\n    return " << end + 1 << "u;\n";
    write_dispatch_tail(out, true);
    for (const uint32_t address : away_[part])
        out << label(address) << ":\n    CG_FLUSH\n    return " << block_of(address) << "u;\n";
    // Every exit shares one write-back.
    out << "leave:\n    CG_FLUSH\n    return 0u;\n";
    // An access the context form makes: it goes on from the word.
    if (!resumed_.empty())
        out << "slow_leave:\n    CG_FLUSH\n    return b;\n";
    out << "    } catch (...) {\n"
        << "        // A guest memory fault or a host failure: the context holds the registers as they were.\n"
        << "        if (live) {\n            CG_FLUSH\n        }\n"
        << "        throw;\n    }\n"
        << "}\n\n"
        << "#undef CG_FLUSH\n#undef CG_RELOAD\n#undef CG_CALL_BEGIN\n#undef CG_CALL_END\n#undef CG_LEAVE\n#undef CG_SLOW\n\n";
}

// The context form as the fast form, in functions of at most kPartTextBytes of code each,
// the first word of each part's range; its transfers are block numbers already, so a part
// only hands on the block past its end.
std::vector<uint32_t> UnitWriter::context_parts(const std::vector<InstructionCode>& code) const {
    std::vector<uint32_t> parts{0};
    size_t size = 0;
    for (uint32_t i = 0; i < unit_.words; ++i) {
        if (size >= kPartTextBytes) {
            parts.push_back(i);
            size = 0;
        }
        size += code[i].text.size();
    }
    return parts;
}

void UnitWriter::write_context(UnitSources& sources, const std::string& heading, const std::string& name_space,
                               const std::string& name, const std::vector<InstructionCode>& code) {
    const std::string blocks_declaration =
        "extern const uint16_t " + name + "_blocks[" + std::to_string(unit_.words) + "];\n\n";
    const auto source = [&](const std::string& what) {
        std::ostringstream text;
        text << heading << ", " << what << ". Do not edit.\n\n"
             << "#include \"corpus.h\"\n\nnamespace " << name_space << " {\n\n"
             << blocks_declaration;
        return text;
    };
    const std::vector<uint32_t> parts = context_parts(code);
    std::ostringstream out = source("its context form");
    if (parts.size() == 1) {
        write_context_part(out, "[[gnu::cold]] " + context_signature(name + "_context"), code, 0, unit_.words);
        out << "}  // namespace " << name_space << "\n";
        sources.push_back({name + "_context.cpp", out.str()});
        return;
    }
    // Never inlined into the one function that calls each: that would make one function again.
    const auto part_function = [&](size_t k) {
        return "[[gnu::cold, gnu::noinline]] " + context_signature(name + "_context_" + std::to_string(k));
    };
    // The first part with the function that picks the part; each other in a source of its own.
    for (size_t k = 1; k < parts.size(); ++k)
        out << part_function(k) << ";\n";
    out << "\n";
    write_context_part(out, part_function(0), code, parts[0], parts[1]);
    out << "// The context form's part for the block (a word's, or a word's to resume).\n"
        << "[[gnu::cold]] " << context_signature(name + "_context") << " {\n"
        << "    const uint32_t word = (b & " << hex_literal(kResumeBlock - 1) << ") - 1u;\n";
    for (size_t k = parts.size() - 1; k > 0; --k)
        out << "    if (word >= " << parts[k] << "u)\n        return " << name << "_context_" << k
            << "(runtime, ctx, b, redispatch, view);\n";
    out << "    return " << name << "_context_0(runtime, ctx, b, redispatch, view);\n}\n\n"
        << "}  // namespace " << name_space << "\n";
    sources.push_back({name + "_context.cpp", out.str()});
    for (size_t k = 1; k < parts.size(); ++k) {
        std::ostringstream part = source("part " + std::to_string(k) + " of its context form");
        write_context_part(part, part_function(k), code, parts[k], k + 1 < parts.size() ? parts[k + 1] : unit_.words);
        part << "}  // namespace " << name_space << "\n";
        sources.push_back({name + "_context_" + std::to_string(k) + ".cpp", part.str()});
    }
}

void UnitWriter::write_context_part(std::ostream& out, const std::string& function,
                                    const std::vector<InstructionCode>& code, uint32_t first, uint32_t end) {
    out << "#define CG_FLUSH\n#define CG_RELOAD\n#define CG_CALL_BEGIN\n#define CG_CALL_END\n"
        << "#define CG_LEAVE { return 0u; }\n\n";
    out << "// The context form: entered at an unlabelled block; answers 0 when the activation is over, or\n"
           "// the labelled block the fast form goes on at.\n"
        << function << " {\n"
        << "    namespace cg = ::corvane::gen;\n"
        << "    (void)view;\n    (void)redispatch;\n    (void)runtime;\n"
        << "    uint32_t target = 0;\n    (void)target;\n"
        << "    switch (b) {\n"
        << "    default:\n        return b;\n";
    bool reachable = false;
    for (uint32_t i = first; i < end; ++i) {
        const uint32_t address = unit_.start + 4 * i;
        const bool resumed = resumed_.count(address) != 0;
        const std::string resume_case =
            resumed ? "case " + std::to_string(kResumeBlock + i + 1) + ":" : std::string();
        if (labels_.count(address) != 0) {
            if (reachable)
                out << "        return " << i + 1 << "u;\n";
            reachable = false;
            // Reached only when the fast form hands over one of the word's accesses.
            if (!resumed)
                continue;
            out << "    " << resume_case;
        } else {
            if (reachable)
                out << "        [[fallthrough]];\n";
            out << "    case " << i + 1 << ":" << (resumed ? " " + resume_case : std::string());
        }
        const InstructionCode& c = code[i];
        out << (c.text.empty() ? " {}\n" : " { " + c.text + " }\n");
        reachable = !c.ends;
    }
    out << "    }\n";
    if (end < unit_.words && reachable)
        out << "    return " << end + 1 << "u;\n";
    write_dispatch_tail(out, false);
    out << "}\n\n"
        << "#undef CG_FLUSH\n#undef CG_RELOAD\n#undef CG_CALL_BEGIN\n#undef CG_CALL_END\n#undef CG_LEAVE\n\n";
}

UnitSources UnitWriter::write(const std::string& name_space) {
    const std::string name = unit_name(unit_.index);
    // The fast form first: its transfers name the labels the context form hands over at.
    fast_ = true;
    set_register_form({true, &registers_, &written_, &resumed_});
    std::vector<InstructionCode> fast_code = blocks();
    split_fast_form(fast_code);
    if (labels_ != prefix_entries_) {
        // The split labelled words that the prefix analysis took for ones entered only from
        // the words before them.
        fast_code = blocks();
        const std::set<uint32_t> labels = labels_;
        mark_live(fast_code);
        label_transfers_between_parts(fast_code);
        if (labels_ != labels || labels_ != prefix_entries_)
            throw std::logic_error("the fast form of " + name + " has other labels when written again");
    }
    fold_linear_runs(fast_code);
    fast_ = false;
    set_register_form({});
    const std::vector<InstructionCode> context_code = blocks();

    std::ostringstream heading;
    heading << "// Generated from " << input_.source_name << " (SHA-256 " << input_.sha256 << "):\n// unit "
            << unit_.index << ", " << hex_literal(unit_.start).substr(0, 10) << " to "
            << hex_literal(unit_.end() - 4).substr(0, 10) << ", " << unit_.words << " words";
    const std::string blocks_declaration =
        "extern const uint16_t " + name + "_blocks[" + std::to_string(unit_.words) + "]";

    UnitSources sources(1);
    std::ostringstream out;
    out << heading.str() << ". Do not edit.\n\n"
        << "#include \"corpus.h\"\n\nnamespace " << name_space << " {\n\n"
        << blocks_declaration << ";\n" << context_signature(name + "_context") << ";\n\n";

    out << "const uint16_t " << name << "_blocks[" << unit_.words << "] = {";
    for (uint32_t i = 0; i < unit_.words; ++i) {
        out << (i % 16 == 0 ? "\n    " : " ");
        out << (input_.is_stub_entry(unit_.start + 4 * i) ? 0u : i + 1) << ",";
    }
    out << "\n};\n\n";
    // Where the fast form has the block's label, 1 + the number of the part that has it; else 0.
    out << "static const uint8_t " << name << "_labelled[" << unit_.words << "] = {";
    size_t part = 0;
    for (uint32_t i = 0; i < unit_.words; ++i) {
        while (part + 1 < parts_.size() && parts_[part + 1] <= i)
            ++part;
        out << (i % 32 == 0 ? "\n    " : " ");
        out << (labels_.count(unit_.start + 4 * i) != 0 ? part + 1 : 0) << ",";
    }
    out << "\n};\n\n";

    // The first part here, each other in a source of its own.
    for (size_t k = 1; k < parts_.size(); ++k)
        out << fast_signature(fast_name(name, k)) << ";\n";
    write_fast(out, name, fast_code, 0);
    for (size_t k = 1; k < parts_.size(); ++k) {
        std::ostringstream part;
        part << heading.str() << ", part " << k << " of its fast form. Do not edit.\n\n"
             << "#include \"corpus.h\"\n\nnamespace " << name_space << " {\n\n"
             << blocks_declaration << ";\n\n";
        write_fast(part, name, fast_code, k);
        part << "}  // namespace " << name_space << "\n";
        sources.push_back({fast_name(name, k) + ".cpp", part.str()});
    }
    std::string fast_call = name + "_fast(runtime, ctx, b, redispatch, view)";
    if (parts_.size() > 1) {
        out << "static uint32_t (*const " << name << "_fast_parts[" << parts_.size()
            << "])(::corvane::CorpusRuntime&, ::corvane::AllegrexContext&, uint32_t, uint32_t&, "
               "::corvane::AotFastView&) = {";
        for (size_t k = 0; k < parts_.size(); ++k)
            out << (k % 4 == 0 ? "\n    " : " ") << fast_name(name, k) << ",";
        out << "\n};\n\n";
        fast_call = name + "_fast_parts[" + name + "_labelled[b - 1] - 1u](runtime, ctx, b, redispatch, view)";
    }

    out << "void " << name << "_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, "
           "uint16_t block, ::corvane::AotFastView& view) {\n"
        << "    namespace cg = ::corvane::gen;\n"
        << "    uint32_t redispatch = 0;\n"
        << "    uint32_t b = block;\n"
        << "    if (b == 0)\n"
        << "        b = cg::find_block(ctx.pc, " << hex_literal(unit_.start) << ", " << hex_literal(4 * unit_.words)
        << ", " << name << "_blocks);\n"
        << "    if (b - 1u >= " << unit_.words << "u) {\n"
        << "        runtime.api->unsupported(runtime, ctx.pc, 0u, cg::kInvalidEntry);\n"
        << "        return;\n    }\n"
        << "    while (b != 0)\n"
        << "        b = (b & cg::kResumeBlock) == 0 && " << name << "_labelled[b - 1] != 0 ? " << fast_call << "\n"
        << "                                          : " << name << "_context(runtime, ctx, b, redispatch, view);\n"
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
    sources[0] = {name + ".cpp", out.str()};
    // The context form compiles on its own: it is most of a unit's text and seldom runs.
    write_context(sources, heading.str(), name_space, name, context_code);
    return sources;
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

UnitSources write_unit_sources(const TranslationInput& input, const UnitPlan& unit, const std::string& name_space) {
    return UnitWriter(input, unit).write(name_space);
}

std::string write_unit_source(const TranslationInput& input, const UnitPlan& unit, const std::string& name_space) {
    std::string text;
    for (const UnitSource& source : write_unit_sources(input, unit, name_space))
        text += (text.empty() ? "" : "\n") + source.text;
    return text;
}

}  // namespace skelda::translator
