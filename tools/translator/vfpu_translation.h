#pragma once
// The VFPU instructions other than the loads, stores and condition branches.
// Register moves, prefix writes, constants, vmmul and, under the prefixes a reset
// leaves, vmov, the four-function arithmetic, vscl, vdot and the transforms are
// inline; every other kind calls the same runtime routine that the interpreter's
// VFPU path runs for it, so both paths leave the same bits.

#include <cstdint>

#include "runtime/decoder.h"
#include "tools/translator/instruction_translation.h"

namespace skelda::translator {

// False when the kind is not one of them.
bool translate_vfpu_instruction(const corvane::DecodedInstruction& insn, uint32_t address, InstructionCode& code);

}  // namespace skelda::translator
