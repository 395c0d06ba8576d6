#pragma once
// The VFPU as translated code reaches it: the shared support routines, which
// generated code calls directly, and one entry for the kinds that only the
// interpreter's VFPU path carries out. Both paths run the same routines, so a
// translated VFPU word leaves exactly the bits the interpreter leaves.

#include <cstdint>

#include "runtime/allegrex_context.h"
#include "runtime/corpus_runtime.h"
#include "runtime/vfpu_compare.h"
#include "runtime/vfpu_convert.h"
#include "runtime/vfpu_convert_lanes.h"
#include "runtime/vfpu_dot.h"
#include "runtime/vfpu_matrix.h"
#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_random.h"
#include "runtime/vfpu_registers.h"
#include "runtime/vfpu_unary.h"
#include "runtime/vfpu_vector.h"

namespace corvane {

// One VFPU word of a kind that execute_vfpu_instruction takes, run by it. False
// when the word was reported as unsupported: ctx.pc is then pc and the caller
// ends its activation.
bool execute_translated_vfpu(CorpusRuntime& runtime, AllegrexContext& ctx, uint32_t kind, uint32_t word, uint32_t pc);

}  // namespace corvane
