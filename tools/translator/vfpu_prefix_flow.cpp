// The prefix words' states over a unit's fast form: a forward analysis over the
// fast form's own edges (fall-through, the delay slot and the in-unit targets of
// branches and jumps), every entry from outside unknown, repeated until no state
// changes.

#include "tools/translator/vfpu_prefix_flow.h"

namespace skelda::translator {

namespace {

using K = corvane::InstructionKind;
using Knowledge = VfpuPrefixState::Knowledge;

// In the order source, target, destination. 0xE4 is 11 10 01 00 in binary, so its two-bit swizzle
// fields pick lanes 0, 1, 2, 3 in place; a destination word of 0 neither saturates nor masks a
// lane.
constexpr uint32_t kResetValue[3] = {0xE4u, 0xE4u, 0u};

// Joins the states of two paths, one prefix word at a time. Two paths that both leave 0xE4 keep it
// known; 0xE4 against 0x1B gives unknown. A merged word can only go from unreached to known to
// unknown, which is what lets the loop in vfpu_prefix_states end.
VfpuPrefixState meet(const VfpuPrefixState& a, const VfpuPrefixState& b) {
    VfpuPrefixState r;
    for (unsigned c = 0; c < 3; ++c) {
        if (a.knowledge[c] == Knowledge::unreached) {
            r.knowledge[c] = b.knowledge[c];
            r.value[c] = b.value[c];
        } else if (b.knowledge[c] == Knowledge::unreached) {
            r.knowledge[c] = a.knowledge[c];
            r.value[c] = a.value[c];
        } else if (a.known(c) && b.known(c) && a.value[c] == b.value[c]) {
            r.knowledge[c] = Knowledge::known;
            r.value[c] = a.value[c];
        } else {
            // The defaulted operator== compares values too, so an unknown word carries 0 to make
            // equal knowledge compare equal.
            r.knowledge[c] = Knowledge::unknown;
            r.value[c] = 0;
        }
    }
    return r;
}

VfpuPrefixState unreached() {
    VfpuPrefixState s;
    for (auto& k : s.knowledge) k = Knowledge::unreached;
    return s;
}

// The kinds that leave a return address, two words on, past the delay slot.
bool links(K kind) {
    return kind == K::Jal || kind == K::Jalr || kind == K::Bltzal || kind == K::Bgezal || kind == K::Bltzall ||
           kind == K::Bgezall;
}

// The kinds that neither read nor write a prefix word and call nothing that could:
// the integer, memory and FPU instructions, the VFPU loads, stores and register reads,
// and the branches themselves (their delay slots and targets are edges of their own).
bool keeps_prefixes(K kind) {
    const auto k = static_cast<uint32_t>(kind);
    // This and the Mfhi to CompareS test rely on the order of the enumerators: a kind added inside
    // either range counts as keeping the prefixes.
    if (k <= static_cast<uint32_t>(K::Cache)) return true;  // Nop .. Cache: Sync and Cache do nothing
    if (corvane::DecodedInstruction::kind_has_delay_slot(k)) return true;
    if (k >= static_cast<uint32_t>(K::Mfhi) && k <= static_cast<uint32_t>(K::CompareS)) return true;
    switch (kind) {
    case K::Mfv: case K::LvS: case K::SvS: case K::LvQ: case K::SvQ: return true;
    // A kind not listed costs only a run-time test, since vfpu_prefix_step then makes all three
    // words unknown.
    default: return false;
    }
}

}  // namespace

// The test of known is needed: an unknown word has value 0, which would pass for a reset
// destination prefix.
bool VfpuPrefixState::is_reset(unsigned c) const { return known(c) && value[c] == kResetValue[c]; }

VfpuPrefixState VfpuPrefixState::reset() {
    VfpuPrefixState s;
    for (unsigned c = 0; c < 3; ++c) {
        s.knowledge[c] = Knowledge::known;
        s.value[c] = kResetValue[c];
    }
    return s;
}

// A kind belongs here only if its generated code also leaves the reset values, because later
// instructions drop their tests and stores on the strength of it.
bool vfpu_kind_resets_prefixes(corvane::InstructionKind kind) {
    switch (kind) {
    case K::ViimS: case K::VfimS: case K::Vh2f: case K::Vf2h: case K::Vf2i: case K::Vi2f:
    case K::VIntWiden: case K::VIntNarrow: case K::Vrnd: case K::Vmidt: case K::Vmmov:
    case K::VmInit: case K::Vidt: case K::Vcst: case K::Vocp: case K::VfadVavg: case K::Vrot:
    case K::Vtfm: case K::VzeroVone: case K::VArith: case K::Vscl: case K::Vdot: case K::Vhdp:
    case K::Vcmp: case K::VminVmax: case K::VCompareSet: case K::Vcmov: case K::VUnary: case K::Vmmul:
    case K::Vmscl: case K::VcrspVqmul: case K::VcrsT: case K::Vsgn: case K::Vsocp: case K::Vbfy1:
        return true;
    default:
        return false;
    }
}

VfpuPrefixState vfpu_prefix_step(const VfpuPrefixState& before, const corvane::DecodedInstruction& insn) {
    const uint32_t w = insn.word;
    const K kind = insn.kind_value();
    if (vfpu_kind_resets_prefixes(kind)) return VfpuPrefixState::reset();
    VfpuPrefixState after = before;
    switch (kind) {
    case K::Vpfx: {
        // Bits 24 and 25 choose the prefix word; 3 is not one of the three tracked. The masks must
        // match those of the store that translate_vfpu_instruction generates.
        const uint32_t c = (w >> 24) & 3;
        if (c < 3) {
            after.knowledge[c] = Knowledge::known;
            after.value[c] = c == 2 ? w & 0xFFF : w & 0xFFFFF;
        }
        return after;
    }
    case K::Mtv: {
        const uint32_t r = w & 0xFF;
        // Control registers 128 to 130 are the three prefix words. The value comes from a general
        // register, so it is not known at translation time.
        if (r >= 128 && r <= 130) {
            after.knowledge[r - 128] = Knowledge::unknown;
            after.value[r - 128] = 0;
        }
        return after;
    }
    // The same bound as in the generated code, which stores nothing for a larger word.
    case K::Vflush: return w <= 0xFFFEFFFFu ? VfpuPrefixState::reset() : after;
    default: return keeps_prefixes(kind) ? after : VfpuPrefixState::unknown();
    }
}

std::vector<VfpuPrefixState> vfpu_prefix_states(const TranslationInput& input, uint32_t start, uint32_t words,
                                                const std::set<uint32_t>& labels) {
    // Starting from unreached rather than unknown lets a loop keep a known value: a back edge not
    // yet followed does not spoil the first path's state.
    std::vector<VfpuPrefixState> in(words, unreached());
    const auto index_of = [&](uint32_t address, uint32_t& index) {
        // Edges that leave the unit or land on a stub entry are dropped. With 4096 words, offset
        // 0x3FFC gives index 4095 and 0x4000 is refused.
        if (address % 4 != 0 || address < start || address - start >= 4 * words || input.is_stub_entry(address))
            return false;
        index = (address - start) / 4;
        return true;
    };
    // Entries from outside, and the words a call comes back to.
    std::vector<bool> entry(words, false);
    for (const std::set<uint32_t>* entries : {&input.entered, &labels})
        for (uint32_t address : *entries) {
            uint32_t i;
            if (index_of(address, i)) entry[i] = true;
        }
    std::vector<corvane::DecodedInstruction> code(words);
    for (uint32_t i = 0; i < words; ++i) {
        code[i] = corvane::decode_allegrex(input.word_at(start + 4 * i));
        uint32_t next;
        // The callee may leave any prefixes, so a call at word 10 makes word 12 an entry.
        if (links(code[i].kind_value()) && index_of(start + 4 * i + 8, next)) entry[next] = true;
    }
    // meet never lifts a word out of unknown, so entries stay unknown throughout the analysis.
    for (uint32_t i = 0; i < words; ++i)
        if (entry[i]) in[i] = VfpuPrefixState::unknown();

    bool changed = true;
    const auto flow = [&](uint32_t address, const VfpuPrefixState& state) {
        uint32_t i;
        if (!index_of(address, i)) return;
        const VfpuPrefixState merged = meet(in[i], state);
        if (!(merged == in[i])) {
            in[i] = merged;
            changed = true;
        }
    };
    // Going upward through the words settles straight-line code in one pass; a change carried by a
    // backward branch needs another.
    while (changed) {
        changed = false;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t address = start + 4 * i;
            const VfpuPrefixState& s = in[i];
            if (input.is_stub_entry(address) || s == unreached()) continue;
            const corvane::DecodedInstruction& insn = code[i];
            if (!insn.has_delay_slot()) {
                flow(address + 4, vfpu_prefix_step(s, insn));
                continue;
            }
            // Decoded from the input, not taken from code, because a branch in the unit's last
            // word has its slot outside the unit.
            const corvane::DecodedInstruction slot = corvane::decode_allegrex(input.word_at(address + 4));
            if (slot.is_control_flow()) continue;  // reported, the activation ends
            // The slot's effect travels along the branch's edges. The slot's own entry in the
            // result is not touched here, as it describes reaching that word by itself.
            const VfpuPrefixState after_slot = vfpu_prefix_step(s, slot);
            switch (insn.kind_value()) {
            case K::J:
            case K::Jal:
                // The upper four address bits come from the delay slot's address. For Jal the
                // return word needs no edge, being an entry already.
                flow(((address + 4) & 0xF0000000u) | (insn.target26 << 2), after_slot);
                break;
            case K::Jr:
            case K::Jalr:
                break;  // through the block lookup: only labelled words
            default: {
                // The offset counts words from the delay slot: 3 gives address + 16, and 0xFFFF,
                // which is -1, gives the branch itself.
                const uint32_t target =
                    address + 4 + (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16))) << 2);
                flow(target, after_slot);
                const bool likely = corvane::DecodedInstruction::kind_is_branch_likely(insn.kind);
                // A likely branch that is not taken skips its slot, so the state before the slot
                // goes on.
                flow(address + 8, likely ? s : after_slot);
                break;
            }
            }
        }
    }
    // Unreached serves only the analysis; callers get unknown instead, and so test at run time.
    for (VfpuPrefixState& s : in)
        if (s == unreached()) s = VfpuPrefixState::unknown();
        else
            for (unsigned c = 0; c < 3; ++c)
                if (s.knowledge[c] == Knowledge::unreached) s.knowledge[c] = Knowledge::unknown;
    return in;
}

}  // namespace skelda::translator
