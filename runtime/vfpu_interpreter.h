#pragma once
// The interpreter's VFPU path: every decoded VFPU kind but the condition
// branches (which the interpreter's loop decides) and the extra instructions.
// It carries out the register moves, prefix writes, immediate loads,
// conversions, fills, arithmetic, the unary group, vmmul, the transforms,
// vcrs.t, the VFPU loads and stores, vsgn, vsocp, vbfy1 and vflush itself and
// hands the rest to the shared vector, matrix, conversion and random routines.

#include <cstdint>

#include "runtime/allegrex_context.h"
#include "runtime/decoder.h"

namespace corvane {

class Runtime;

// Kinds 114 (mfv) to 156 (vbfy1), and 159 (vflush).
constexpr bool is_interpreted_vfpu_kind(uint32_t kind) {
    return (kind >= static_cast<uint32_t>(InstructionKind::Mfv) && kind <= static_cast<uint32_t>(InstructionKind::Vbfy1)) ||
           kind == static_cast<uint32_t>(InstructionKind::Vflush);
}

// One instruction word of those kinds at pc (kind as decode_allegrex gives it).
// False when it was reported to the runtime as unsupported (vsocp of a triple or
// quad, vbfy1 of a single or triple, a kind outside the set; ctx.pc is then pc);
// true otherwise. A load or store outside guest memory throws.
bool execute_vfpu_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t kind, uint32_t word, uint32_t pc);

}  // namespace corvane
