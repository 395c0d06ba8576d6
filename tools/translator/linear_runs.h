#pragma once
// Straight runs of additions, subtractions, constant shifts, moves and
// constants, as a MIPS compiler writes a multiplication by a constant (a chain
// of sll, addu and subu on one register): the run's effect is, for each
// register it writes, one sum of the registers it read on entry times
// constants. Written as that sum, the host compiler makes of the chain one
// multiplication instead of a dependent shift and add per guest word.
//
// Exactness: the words have no side effects but their registers, and
// arithmetic modulo 2^32 distributes as the sums do, so each register ends the
// run with the value the words give it one by one. Nothing can see the
// registers between the run's words, so a run is only folded where it is
// entered at its first word alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtime/decoder.h"

namespace skelda::translator {

// A register's value as a sum: constant + the sum of coefficient * (the value
// of the register on entry to the run). r0 never appears.
struct LinearValue {
    std::map<unsigned, uint32_t> terms;
    uint32_t constant = 0;
};

// The registers a run of words has written so far, with their values.
class LinearRun {
public:
    // Applies the word if it is one of the run's kinds; false (and the run
    // unchanged) if not.
    bool apply(const corvane::DecodedInstruction& insn);

    unsigned words() const { return words_; }
    const std::map<unsigned, LinearValue>& written() const { return written_; }
    // Worth writing as sums: some register is written more than once (a chain)
    // and no final value sums more than two registers.
    bool worth_folding() const;
    // The run as statements of the register form now in force (see gpr, set_gpr).
    std::string text() const;

private:
    LinearValue value_of(unsigned reg) const;
    void write(unsigned reg, LinearValue value);

    std::map<unsigned, LinearValue> written_;
    unsigned words_ = 0;
    unsigned writes_ = 0;
};

}  // namespace skelda::translator
