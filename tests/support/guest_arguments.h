#pragma once
// Arguments placed as a guest call passes them.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace test_support {

// values[0..3] in a0-a3, values[4..7] in t0-t3.
template <class Values>
void set_arguments(corvane::AllegrexContext& ctx, const Values& values) {
    unsigned i = 0;
    for (uint32_t value : values) {
        ctx.gpr[i < 4 ? corvane::reg::a0 + i : corvane::reg::t0 + (i - 4)] = value;
        ++i;
    }
}

}  // namespace test_support
