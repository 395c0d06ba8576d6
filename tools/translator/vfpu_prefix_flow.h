#pragma once
// What the translator knows of the three VFPU prefix words (source, target,
// destination) at each word of a unit's fast form. Inside the fast form a word
// without a case label is reached only from the words the unit's own code runs
// before it, so where every such path leaves a prefix word at one value the
// generated code needs neither the run-time test of it nor the reset that
// would store the value it already holds. At a case label (an entry, a return
// address, a word where the fast form is cut into parts or that another part
// transfers to) and after anything the translator cannot follow (an OS call, a
// write of a prefix word from a general register, an instruction it does not
// know) the prefix word is unknown and the code tests it at run time.

#include <cstdint>
#include <set>
#include <vector>

#include "runtime/decoder.h"
#include "tools/translator/translation_input.h"

namespace skelda::translator {

struct VfpuPrefixState {
    // Per prefix word: reached by no path yet (only during the analysis), one
    // known value, or unknown.
    enum class Knowledge : uint8_t { unreached, known, unknown };
    Knowledge knowledge[3] = {Knowledge::unknown, Knowledge::unknown, Knowledge::unknown};
    uint32_t value[3] = {0, 0, 0};

    bool known(unsigned c) const { return knowledge[c] == Knowledge::known; }
    // Known to hold what a reset writes (0xE4, 0xE4, 0).
    bool is_reset(unsigned c) const;
    bool all_reset() const { return is_reset(0) && is_reset(1) && is_reset(2); }
    static VfpuPrefixState unknown() { return {}; }
    static VfpuPrefixState reset();
    bool operator==(const VfpuPrefixState&) const = default;
};

// True for the kinds whose every completion leaves the prefixes reset (the
// operations that consume them), as the interpreter's path for each does
// (vt5650 reads none and leaves them as they are).
bool vfpu_kind_resets_prefixes(corvane::InstructionKind kind);

// The state after one instruction that is not a branch, from the state before.
VfpuPrefixState vfpu_prefix_step(const VfpuPrefixState& before, const corvane::DecodedInstruction& insn);

// The state at each of the words of the unit from start, as its fast form
// reaches them (unknown at every word that some path enters from outside: the
// program's entries, return addresses and the further words in labels, the
// fast form's other case labels).
std::vector<VfpuPrefixState> vfpu_prefix_states(const TranslationInput& input, uint32_t start, uint32_t words,
                                                const std::set<uint32_t>& labels = {});

}  // namespace skelda::translator
