#pragma once
// The VFPU instructions other than the loads, stores and condition branches.
// Register moves, prefix writes, constants, vmmul and, under the prefixes a reset
// leaves (tested at run time unless the translator knows them), the unary group,
// the four-function arithmetic, vscl, vdot, the transforms, vf2i*, vi2f, vsgn,
// vcrs.t, vsocp and vbfy1 are inline; the arithmetic, vmov, vabs and vneg apply
// other prefixes that the translator knows. Every other case calls the same
// runtime routine that the interpreter's VFPU path runs for it, so both paths
// leave the same bits.

#include <cstdint>

#include "runtime/decoder.h"
#include "tools/translator/instruction_translation.h"
#include "tools/translator/vfpu_prefix_flow.h"

namespace skelda::translator {

// The prefix state the next translated words start with: where it is known, the
// inline operations test and reset only the prefix words it leaves unknown. Unknown
// until set; the context form's words are always translated with it unknown.
void set_vfpu_prefix_state(const VfpuPrefixState& state);

// False when the kind is not one of them.
bool translate_vfpu_instruction(const corvane::DecodedInstruction& insn, uint32_t address, InstructionCode& code);

}  // namespace skelda::translator
