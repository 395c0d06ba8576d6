/*
 * Defines the register names and the process-wide dot-mode byte.
 */
#include "runtime/allegrex_context.h"

namespace corvane {

const char* const kGprNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

uint8_t& AllegrexContext::vfpu_dot_mode() {
    // Lives outside the context, so restoring a guest thread leaves it unchanged.
    static uint8_t mode = 0;
    return mode;
}

}  // namespace corvane
