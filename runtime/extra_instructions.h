#pragma once
// The runtime's one executor of the extra instructions: ll, sc, the unaligned
// VFPU quad transfers and the rare VFPU operations. Translated code reaches it
// through host entry 10, the interpreter for decoded kind 160.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

class Runtime;

// Throws corvane::Error for a word that is not an extra instruction; pc only
// names the place in the first-use line.
void execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word);

// The classes (1..23) that have run in this process, one bit each.
uint32_t extra_instructions_used();
// For tests: forgets the classes that have run, so each prints its first-use line again.
void forget_extra_instructions_used();

}  // namespace corvane
