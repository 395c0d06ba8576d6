// Translated code's way into the interpreter's VFPU path.

#include "runtime/vfpu_translated.h"

#include "runtime/runtime.h"
#include "runtime/vfpu_interpreter.h"

namespace corvane {

bool execute_translated_vfpu(CorpusRuntime& runtime, AllegrexContext& ctx, uint32_t kind, uint32_t word, uint32_t pc) {
    // Every CorpusRuntime that translated code is given is the first part of a Runtime.
    return execute_vfpu_instruction(static_cast<Runtime&>(runtime), ctx, kind, word, pc);
}

}  // namespace corvane
